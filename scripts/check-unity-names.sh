#!/usr/bin/env bash
# Fails when two source files of one target define the same file-scope name, which would
# break the unity build of whichever batch first holds both (scripts/check_unity_names.py).
# Usage: scripts/check-unity-names.sh [build-dir]   (default build-names: configured here,
# nothing is built)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${1:-build-names}"
mkdir -p "$BUILD_DIR/.cmake/api/v1/query"
touch "$BUILD_DIR/.cmake/api/v1/query/codemodel-v2"
cmake -S . -B "$BUILD_DIR" -G Ninja -DQUENLO_UNITY_BUILD=ON -DQUENLO_BUILD_TESTS=ON -DQUENLO_BUILD_BENCH=ON >/dev/null
python3 scripts/check_unity_names.py "$BUILD_DIR"
