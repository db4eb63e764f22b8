# Cross build for the device (32-bit ARM, hard-float) with Debian's cross compiler and the
# armhf development packages installed through multiarch (libfoo-dev:armhf). There is no
# separate sysroot: headers live in /usr/include, libraries in /usr/lib/arm-linux-gnueabihf.
# Used by scripts/cross; the programs built here run on the host under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TESSARO_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TESSARO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TESSARO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSARO_CROSS_TRIPLET})

# Find armhf libraries and CMake package files only, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSARO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config for armhf: the triplet wrapper reads only the armhf .pc files.
set(PKG_CONFIG_EXECUTABLE ${TESSARO_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for armhf")

# Test programs (and anything CMake runs at build time) run under qemu-user. The dynamic
# loader and the C library come from the armhf runtime installed through multiarch
# (libc6:armhf, /lib/ld-linux-armhf.so.3), not from the cross compiler's copy under
# /usr/arm-linux-gnueabihf: "-L /usr/arm-linux-gnueabihf" would pair that copy's loader
# with the multiarch libc.so.6 of another release, and every forked child then dies with
# SIGSEGV when it exits.
find_program(TESSARO_QEMU_ARM qemu-arm)
if(TESSARO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSARO_QEMU_ARM})
endif()
