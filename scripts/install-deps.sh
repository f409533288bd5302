#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12. Idempotent: packages that
# are already present are left as they are.
# Usage: scripts/install-deps.sh [--arm64]
#   --arm64  also the aarch64-linux-gnu cross compiler and user-mode emulation, and the
#            arm64 build of every library below unpacked into a tree of its own (see
#            cmake/aarch64-linux-gnu.cmake); none of the host's packages is changed
set -euo pipefail

ARM64=0
for arg in "$@"; do
  case "$arg" in
    --arm64) ARM64=1 ;;
    *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
  esac
done

# Programs: the build machine's own (systemd for systemd-analyze, which checks the unit).
TOOLS=(
  build-essential cmake ninja-build ccache mold pkg-config
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  protobuf-compiler
  iproute2 util-linux locales
  python3 universal-ctags
  systemd
)
# The libraries the program and its tests link; the arm64 build unpacks the arm64
# package of each. libsnappy-dev, liblzma-dev and libicu-dev carry the archives that
# LevelDB, libunwind and Boost.Regex need in the static release link.
LIBRARIES=(
  libcurl4-openssl-dev libssl-dev
  libprotobuf-dev
  libjsoncpp-dev libyaml-cpp-dev rapidjson-dev
  libspdlog-dev libfmt-dev libgflags-dev
  libre2-dev
  libboost-regex-dev libboost-filesystem-dev libboost-thread-dev libboost-system-dev
  libgoogle-perftools-dev libleveldb-dev libsnappy-dev
  libzstd-dev liblz4-dev zlib1g-dev libminizip-dev libxxhash-dev
  uuid-dev libunwind-dev liblzma-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# The cross tool chain: packages of the host's architecture that replace none of its
# own. GCC 12 brings binutils and its own arm64 C library and C++ runtime, in
# /usr/aarch64-linux-gnu.
CROSS_TOOLS=(g++-12-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user-static)
# The arm64 packages that the tool chain's own tree stands for: left out of the
# unpacked tree, so that programs build against and run with the tool chain's C
# library and C++ runtime.
CROSS_PROVIDED=(libc6 libc6-dev libgcc-s1 gcc-12-base libstdc++6 linux-libc-dev libgcc-12-dev libstdc++-12-dev)
# The tool chain's C library has no character set converters (iconv's modules): those
# of the arm64 C library package, of the same release, are taken from it alone.
GCONV_DIR=usr/lib/aarch64-linux-gnu/gconv
# Where the arm64 libraries are unpacked (cmake/aarch64-linux-gnu.cmake looks there).
# Installed as arm64 packages beside the host's, each "Multi-Arch: same" one would
# need its amd64 twin at its own version, so apt would upgrade the host's libraries,
# its C library among them.
ARM64_SIDE_ROOT="${QUENLO_ARM64_SIDE_ROOT:-/opt/quenlo/arm64-root}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

NATIVE_ARCH="$(dpkg --print-architecture)"
# A bare name is ambiguous to dpkg once both architectures of it are installed: it
# means the native one (or an architecture-independent package).
installed() {
  local name="$1"
  if dpkg-query -W "$name:$NATIVE_ARCH" >/dev/null 2>&1; then
    name="$name:$NATIVE_ARCH"
  fi
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"
}

updated=0
apt_update_once() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update
    updated=1
  fi
}

wanted=("${TOOLS[@]}" "${LIBRARIES[@]}")
if [ "$ARM64" -eq 1 ]; then
  # apt reads the package lists of the architectures dpkg knows.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    apt_update_once
  fi
  wanted+=("${CROSS_TOOLS[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! installed "$p"; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update_once
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "$ARM64" -eq 1 ]; then
  tmp="$(mktemp -d)"
  chmod 755 "$tmp"  # apt, run as root, downloads as its own user
  trap 'rm -rf "$tmp"' EXIT
  # apt as on an arm64 machine whose only packages are those the tool chain stands for
  # (their dependencies dropped): it resolves the libraries' closure from the package
  # lists alone, neither reading nor changing the host's packages. A cache of its own:
  # the host's is built for the host's architecture.
  apt_arm64=(-o APT::Architecture=arm64 -o APT::Architectures=arm64
             -o Dir::State::status="$tmp/status"
             -o Dir::Cache::pkgcache="$tmp/pkgcache.bin" -o Dir::Cache::srcpkgcache="$tmp/srcpkgcache.bin")
  # Sets list: name=version of every package to unpack.
  resolve_arm64() {
    : >"$tmp/status"
    apt-cache "${apt_arm64[@]}" show --no-all-versions "${CROSS_PROVIDED[@]}" \
      | awk '/^$/ { print; next }
             /^[ \t]/ { if (!dropped) print; next }
             { dropped = $0 ~ /^(Pre-Depends|Depends|Recommends|Suggests|Breaks|Conflicts|Replaces|Enhances):/ }
             !dropped { print }
             /^Package:/ { print "Status: install ok installed" }' >"$tmp/provided"
    mv "$tmp/provided" "$tmp/status"
    local closure libc
    closure="$(apt-get "${apt_arm64[@]}" -s install --no-install-recommends "${LIBRARIES[@]}" \
               | sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p')"
    libc="$(apt-cache "${apt_arm64[@]}" show --no-all-versions libc6 | sed -n 's/^Version: //p')"
    # shellcheck disable=SC2086 # one word a package
    list="$(printf '%s\n' $closure "libc6=$libc" | sort | tr '\n' ' ')"
    if [ -z "$closure" ] || [ -z "$libc" ]; then
      echo "no arm64 packages resolved" >&2
      exit 1
    fi
  }
  # Unpacked again only when the set or a version changed.
  stamp="$ARM64_SIDE_ROOT/.packages"
  changed() { [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$list" ]; }
  if ! apt-cache "${apt_arm64[@]}" show --no-all-versions libc6 >/dev/null 2>&1; then
    apt_update_once
  fi
  resolve_arm64
  # What is downloaded comes from fresh package lists.
  if changed && [ "$updated" -eq 0 ]; then
    apt_update_once
    resolve_arm64
  fi
  if changed; then
    mkdir "$tmp/debs"
    if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then
      chown _apt "$tmp/debs"
    fi
    # shellcheck disable=SC2086 # one word a package
    (cd "$tmp/debs" && apt-get "${apt_arm64[@]}" download $list)
    $SUDO rm -rf "$ARM64_SIDE_ROOT"
    $SUDO mkdir -p "$ARM64_SIDE_ROOT"
    for deb in "$tmp"/debs/*.deb; do
      if [[ "$(basename "$deb")" == libc6_* ]]; then
        dpkg-deb --fsys-tarfile "$deb" | $SUDO tar -x -C "$ARM64_SIDE_ROOT" "./$GCONV_DIR"
      else
        $SUDO dpkg-deb -x "$deb" "$ARM64_SIDE_ROOT"
      fi
    done
    # Links to the system's paths (a -dev package's lib.so to its library in /lib)
    # point into the unpacked tree instead.
    find "$ARM64_SIDE_ROOT" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
      $SUDO ln -sfnr "$ARM64_SIDE_ROOT$(readlink "$link")" "$link"
    done
    echo "$list" | $SUDO tee "$stamp" >/dev/null
  fi
fi

# A locale whose day and month names are not English, for the tests of texts that must
# stay English whatever the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
