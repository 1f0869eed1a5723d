# Cross build for the box's AArch64 board with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkgconf's cross wrapper looks in the arm64 folders only; the arm64
# umockdev headers come unpacked in the build tree (PKG_CONFIG_PATH, set by
# the preset).
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for AArch64")

# qemu-user loads the program's own loader from the multiarch libc6:arm64,
# with no loader prefix: with the cross toolchain's loader (-L or
# QEMU_LD_PREFIX), the two C library builds disagree on the loader's
# private data, and the first thread or fork spins for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

