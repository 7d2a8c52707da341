# Cross-compiles for Debian's armhf (ARMv7, hard float) with Debian's cross
# compiler and the armhf libraries installed beside this machine's
# (multiarch):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake ...
# Tests run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR).
set(VORLA_DEBIAN_ARCH armhf)
set(VORLA_GNU_TRIPLET arm-linux-gnueabihf)
set(VORLA_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes, on every std::map of pairs, that the ABI of passing such
# arguments changed in GCC 7.1; nothing here is built with an older GCC.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
