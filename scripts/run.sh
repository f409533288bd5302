#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it on its embedded defaults in
# a working directory of its own (default: ./run-quenlo), until it is stopped, with the
# default pipelines of scripts/pipelines/ in its local pipeline directory: the agent's
# own metrics go to data/self_metrics.json there, its alarms to data/self_alarms.json.
# Builds the agent's target only (not the tests and benchmarks); JOBS=n: parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${BUILD_DIR:-build}"
WORK_DIR="${QUENLO_WORK_DIR:-$PWD/run-quenlo}"
# What this script makes for the agent is its user's alone, whatever the umask: the
# agent refuses configuration that its group or others may write.
(umask 022 && mkdir -p "$WORK_DIR")
WORK_DIR="$(cd "$WORK_DIR" && pwd)"
# The default pipelines name their output files under it.
export QUENLO_WORK_DIR="$WORK_DIR"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --target quenlo -j "${JOBS:-$(nproc)}"

if [ ! -x "$BUILD_DIR/src/ferrow/quenlo" ]; then
  echo "the build did not produce $BUILD_DIR/src/ferrow/quenlo" >&2
  exit 1
fi

# The agent keeps its directories beside its executable: run a copy in the work dir.
cp "$BUILD_DIR/src/ferrow/quenlo" "$WORK_DIR/quenlo"
# A pipeline file already there (an operator's edit) is kept.
PIPELINE_DIR="$WORK_DIR/conf/continuous_pipeline_config/local"
(
  umask 022
  mkdir -p "$PIPELINE_DIR"
  for pipeline in scripts/pipelines/*.json; do
    cp -n "$pipeline" "$PIPELINE_DIR/"
  done
)
exec "$WORK_DIR/quenlo" "$@"
