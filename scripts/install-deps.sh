#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12. Idempotent: packages that
# are already present are left as they are.
# Usage: scripts/install-deps.sh [--arm64]
#   --arm64  also the aarch64-linux-gnu cross tool chain, user-mode emulation and the
#            arm64 build of every library below (see cmake/aarch64-linux-gnu.cmake)
set -euo pipefail

ARM64=0
for arg in "$@"; do
  case "$arg" in
    --arm64) ARM64=1 ;;
    *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
  esac
done

# Programs and architecture-independent headers: the build machine's own.
TOOLS=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  protobuf-compiler rapidjson-dev
  iproute2 util-linux locales
)
# The libraries the program and its tests link; the arm64 build takes the :arm64
# package of each. libsnappy-dev, liblzma-dev and libicu-dev carry the archives that
# LevelDB, libunwind and Boost.Regex need in the static release link.
LIBRARIES=(
  libcurl4-openssl-dev libssl-dev
  libprotobuf-dev
  libjsoncpp-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libgflags-dev
  libre2-dev
  libboost-regex-dev libboost-filesystem-dev libboost-thread-dev libboost-system-dev
  libgoogle-perftools-dev libleveldb-dev libsnappy-dev
  libzstd-dev liblz4-dev zlib1g-dev libminizip-dev libxxhash-dev
  uuid-dev libunwind-dev liblzma-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
CROSS_TOOLS=(crossbuild-essential-arm64 qemu-user-static)
# Where the arm64 packages that cannot sit beside their amd64 twins are unpacked
# (cmake/aarch64-linux-gnu.cmake looks there).
ARM64_SIDE_ROOT="${QUENLO_ARM64_SIDE_ROOT:-/opt/quenlo/arm64-root}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

NATIVE_ARCH="$(dpkg --print-architecture)"
# A bare name is ambiguous to dpkg once both architectures of it are installed: it
# means the native one (or an architecture-independent package).
installed() {
  local name="$1"
  if [[ "$name" != *:* ]] && dpkg-query -W "$name:$NATIVE_ARCH" >/dev/null 2>&1; then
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

# True when the arm64 package installs beside its amd64 twin ("Multi-Arch: same").
arm64_coinstallable() {
  local info
  info="$(apt-cache show --no-all-versions "$1:arm64" 2>/dev/null || true)"
  if [ -z "$info" ]; then
    apt_update_once
    info="$(apt-cache show --no-all-versions "$1:arm64")"
  fi
  grep -qx 'Multi-Arch: same' <<<"$info"
}

wanted=("${TOOLS[@]}" "${LIBRARIES[@]}")
side=()
if [ "$ARM64" -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    apt_update_once
  fi
  wanted+=("${CROSS_TOOLS[@]}")
  for p in "${LIBRARIES[@]}"; do
    # One that is not would replace the native package: it is unpacked into a tree of
    # its own instead.
    if installed "$p:arm64" || arm64_coinstallable "$p"; then
      wanted+=("$p:arm64")
    else
      side+=("$p")
    fi
  done
fi

missing=()
for p in "${wanted[@]}"; do
  if ! installed "$p"; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update_once
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ ${#side[@]} -gt 0 ]; then
  # The side packages and those of their run-time packages that cannot be installed
  # either; the others are installed.
  unpack=()
  for p in "${side[@]}"; do
    unpack+=("$p")
    for dep in $(apt-cache depends --no-recommends --no-suggests "$p:arm64" \
                   | sed -n 's/^ *Depends: \([^ <]*\).*/\1/p'); do
      dep="${dep%:arm64}"
      if ! arm64_coinstallable "$dep"; then
        unpack+=("$dep")
      elif ! installed "$dep:arm64"; then
        apt_update_once
        $SUDO apt-get install -y --no-install-recommends "$dep:arm64"
      fi
    done
  done
  # Unpacked again only when the set or a version changed.
  list=""
  for p in "${unpack[@]}"; do
    list+="$p=$(apt-cache show --no-all-versions "$p:arm64" | sed -n 's/^Version: //p') "
  done
  stamp="$ARM64_SIDE_ROOT/.packages"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$list" ]; then
    tmp="$(mktemp -d)"
    chmod 755 "$tmp"  # apt downloads as its own user
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && apt-get download "${unpack[@]/%/:arm64}")
    $SUDO rm -rf "$ARM64_SIDE_ROOT"
    $SUDO mkdir -p "$ARM64_SIDE_ROOT"
    for deb in "$tmp"/*.deb; do
      $SUDO dpkg-deb -x "$deb" "$ARM64_SIDE_ROOT"
    done
    # pkg-config files name the system prefix; point them at the unpacked tree.
    find "$ARM64_SIDE_ROOT" -name '*.pc' -print0 \
      | xargs -0 -r $SUDO sed -i "s|^prefix=/usr\$|prefix=$ARM64_SIDE_ROOT/usr|"
    echo "$list" | $SUDO tee "$stamp" >/dev/null
  fi
fi

# A locale whose day and month names are not English, for the tests of texts that must
# stay English whatever the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
