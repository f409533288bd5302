#!/usr/bin/env bash
# Installs what is missing, cross-builds everything for 64-bit Arm Linux and runs every
# test on this x86_64 machine under qemu user-mode emulation.
# Usage: scripts/test-arm64.sh [build-dir] [extra cmake arguments...]
# (default build-arm64; -DQUENLO_STATIC_LINK=ON builds and tests the shipped form;
# JOBS=n: parallel jobs; TEST_JOBS=n: tests side by side, JOBS by default; QUENLO_BUILD_ONLY=1: build, run nothing; QUENLO_ARM64_SMALL=1:
# build and run only the cases labelled "arm64_small", see test/CMakeLists.txt)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --arm64

BUILD_DIR="${1:-build-arm64}"
shift || true
JOBS="${JOBS:-$(nproc)}"
TEST_JOBS="${TEST_JOBS:-$JOBS}"

TARGETS=()
LABELS=()
SUBSET=OFF
if [ "${QUENLO_ARM64_SMALL:-0}" = 1 ]; then
  SUBSET=ON
  TARGETS=(--target quenlo arm64_small_tests)
  LABELS=(-L '^(arm64_small|release_link)$')
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DQUENLO_EMULATED_SUBSET="$SUBSET" "$@"
cmake --build "$BUILD_DIR" -j "$JOBS" "${TARGETS[@]}"
if [ "${QUENLO_BUILD_ONLY:-0}" = 1 ]; then
  exit 0
fi
# Emulation makes every case several times slower than natively: a longer time-out.
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 1800 -j "$TEST_JOBS" "${LABELS[@]}"
# Which cases were skipped there, and why.
awk '/^\[ RUN      \] /{name=$4} /: Skipped$/{getline reason; print "skipped: " name ": " reason}' \
  "$BUILD_DIR/Testing/Temporary/LastTest.log"
