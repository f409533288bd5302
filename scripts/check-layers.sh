#!/usr/bin/env bash
# Fails on an include of src/ that goes up a floor (scripts/layers.txt) or into a library
# its own does not link, or that closes a cycle of libraries, and on a function defined
# above the floor of the header that declares it, unless the allow-list of today's
# exceptions (scripts/layers-allow.txt) gives its reason; fails also on a line of that
# list that no longer matches (scripts/check_layers.py). Then fails on a call of a
# road's process-wide instance outside its owners beyond today's list
# (scripts/road-singletons-allow.txt, scripts/check_road_singletons.py), and on a
# README source map that does not give each folder its floor (scripts/check_source_map.py).
# Prints the figures.
# Usage: scripts/check-layers.sh [build-dir]   (default build-layers: configured here,
# nothing is built)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${1:-build-layers}"
mkdir -p "$BUILD_DIR/.cmake/api/v1/query"
touch "$BUILD_DIR/.cmake/api/v1/query/codemodel-v2"
# The libraries and the agent only: tests and benchmarks are not layered.
cmake -S . -B "$BUILD_DIR" -G Ninja -DQUENLO_BUILD_TESTS=OFF -DQUENLO_BUILD_BENCH=OFF >/dev/null
python3 scripts/check_layers.py "$BUILD_DIR"
python3 scripts/check_road_singletons.py
python3 scripts/check_source_map.py
