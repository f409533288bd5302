# Cross build for 64-bit Arm Linux on an x86_64 Debian 12 host:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# GCC 12 from g++-12-aarch64-linux-gnu compiles, against its own C library and C++
# runtime (/usr/aarch64-linux-gnu); the other libraries are Debian's arm64 packages,
# unpacked into the side root by scripts/install-deps.sh --arm64; the host's protoc
# generates the code. Built executables run under qemu user-mode emulation, so gtest
# discovery and ctest work on the host as they do natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

# The same default and variable as scripts/install-deps.sh.
if(DEFINED ENV{QUENLO_ARM64_SIDE_ROOT})
  set(quenlo_arm64_side_root "$ENV{QUENLO_ARM64_SIDE_ROOT}")
else()
  set(quenlo_arm64_side_root "/opt/quenlo/arm64-root")
endif()
set(QUENLO_ARM64_SIDE_ROOT "${quenlo_arm64_side_root}" CACHE PATH
  "Tree into which the arm64 library packages are unpacked")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENLO_ARM64_SIDE_ROOT)
set(QUENLO_ARM64_TOOLCHAIN_ROOT "/usr/aarch64-linux-gnu")

# The side root is the compiler's system root: its headers and libraries take the
# places of the system's (after the tool chain's own), so none of the host's amd64
# headers in /usr/include is read. CMake searches it first.
set(CMAKE_SYSROOT "${QUENLO_ARM64_SIDE_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${QUENLO_ARM64_TOOLCHAIN_ROOT}")
# Programs (protoc, ccache, git) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the side root's package files only, and puts their paths (the
# system's) into it.
set(ENV{PKG_CONFIG_LIBDIR}
  "${QUENLO_ARM64_SIDE_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QUENLO_ARM64_SIDE_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUENLO_ARM64_SIDE_ROOT}")

# Where the shared libraries are: those that linked shared libraries need (libcurl's
# nghttp2, GSSAPI, ...) are found there at link time, and at run time under the
# emulator. The tool chain's directory is named too: with the side root as system
# root, the linker would look for the C library's own (libresolv, ...) only in there.
set(quenlo_arm64_library_path
  "${QUENLO_ARM64_TOOLCHAIN_ROOT}/lib:${QUENLO_ARM64_SIDE_ROOT}/lib/aarch64-linux-gnu:${QUENLO_ARM64_SIDE_ROOT}/usr/lib/aarch64-linux-gnu")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${quenlo_arm64_library_path}")
endforeach()

# The emulator takes the loader from the tool chain's tree, and the libraries from
# the same path as the linker (so that no arm64 C library in the host's own tree is
# taken either); iconv's modules, which the tool chain lacks, from the side root.
# The loader's tree goes into the program's environment as well: when the agent runs
# its executable again, a host with qemu's binfmt entries starts an emulator without
# -L, which finds the loader only through QEMU_LD_PREFIX (the host has none in /lib).
find_program(QUENLO_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${QUENLO_QEMU_AARCH64};-L;${QUENLO_ARM64_TOOLCHAIN_ROOT}"
  "-E;QEMU_LD_PREFIX=${QUENLO_ARM64_TOOLCHAIN_ROOT}"
  "-E;LD_LIBRARY_PATH=${quenlo_arm64_library_path}"
  "-E;GCONV_PATH=${QUENLO_ARM64_SIDE_ROOT}/usr/lib/aarch64-linux-gnu/gconv")
