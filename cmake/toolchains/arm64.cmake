# Cross-compiles for Debian's arm64 (aarch64) with Debian's cross compiler
# and the arm64 libraries installed beside this machine's (multiarch):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake ...
# Tests run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR).
set(VORLA_DEBIAN_ARCH arm64)
set(VORLA_GNU_TRIPLET aarch64-linux-gnu)
set(VORLA_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
