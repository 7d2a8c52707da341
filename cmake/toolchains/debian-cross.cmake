# What the per-architecture toolchain files share: Debian's multiarch
# layout (libraries in /usr/lib/TRIPLET, headers in /usr/include and
# /usr/include/TRIPLET), pkg-config reading that architecture's .pc files,
# and qemu-user for running what is built (the architecture's loader and
# libraries are where multiarch puts them).
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${VORLA_GNU_TRIPLET})
set(CMAKE_C_COMPILER ${VORLA_GNU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORLA_GNU_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORLA_GNU_TRIPLET})
# Only the target's libraries and headers; programs (the build's tools) are
# this machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${VORLA_GNU_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VORLA_GNU_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLA_QEMU})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORLA_DEBIAN_ARCH})
