#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12. Idempotent: packages that
# are already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev
  libprotobuf-dev protobuf-compiler
  libjsoncpp-dev rapidjson-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libgflags-dev
  libre2-dev
  libboost-regex-dev libboost-filesystem-dev libboost-thread-dev libboost-system-dev
  libgoogle-perftools-dev libleveldb-dev
  libzstd-dev liblz4-dev zlib1g-dev libminizip-dev libxxhash-dev
  uuid-dev libunwind-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A locale whose day and month names are not English, for the tests of texts that must
# stay English whatever the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
