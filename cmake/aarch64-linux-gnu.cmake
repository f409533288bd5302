# Cross build for 64-bit Arm Linux on an x86_64 Debian 12 host:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# GCC 12 from crossbuild-essential-arm64 compiles; the libraries are Debian's :arm64
# packages (scripts/install-deps.sh --arm64); the host's protoc generates the code.
# Built executables run under qemu user-mode emulation, so gtest discovery and ctest
# work on the host as they do natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

# Multi-arch packages install into the host's own tree (/usr/lib/aarch64-linux-gnu);
# the few that cannot sit beside their amd64 twin are unpacked into the side root.
set(QUENLO_ARM64_SIDE_ROOT "/opt/quenlo/arm64-root" CACHE PATH
  "Tree of the arm64 packages that are unpacked rather than installed")
set(CMAKE_FIND_ROOT_PATH "${QUENLO_ARM64_SIDE_ROOT}" /)
# Programs (protoc, ccache, git) are the host's; libraries, headers and package
# files are the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 package files only.
set(ENV{PKG_CONFIG_LIBDIR}
  "${QUENLO_ARM64_SIDE_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The arm64 C library's loader and libraries live in the host's own tree, so the
# emulator's system root is "/".
find_program(QUENLO_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUENLO_QEMU_AARCH64};-L;/")
