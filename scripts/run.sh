#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it on its embedded defaults in
# a working directory of its own (default: ./run-quenlo), until it is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${BUILD_DIR:-build}"
WORK_DIR="${QUENLO_WORK_DIR:-$PWD/run-quenlo}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)"

if [ ! -x "$BUILD_DIR/src/ferrow/quenlo" ]; then
  echo "the build did not produce $BUILD_DIR/src/ferrow/quenlo" >&2
  exit 1
fi

# The agent keeps its directories beside its executable: run a copy in the work dir.
mkdir -p "$WORK_DIR"
cp "$BUILD_DIR/src/ferrow/quenlo" "$WORK_DIR/quenlo"
exec "$WORK_DIR/quenlo" "$@"
