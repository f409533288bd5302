#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Usage: scripts/test.sh [build-dir] [extra cmake arguments...]  (JOBS=n: parallel jobs;
# TEST_JOBS=n: tests run side by side, JOBS by default)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${1:-build}"
shift || true
JOBS="${JOBS:-$(nproc)}"
TEST_JOBS="${TEST_JOBS:-$JOBS}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600 -j "$TEST_JOBS"
