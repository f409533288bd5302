#!/usr/bin/env bash
# Idle cost of the agent: runs a copy of the built executable in a temporary directory,
# lets it settle, then reads its CPU time and resident memory from /proc over a window
# (default 60 s) and prints the CPU share of one core and the resident memory figures.
# With a pipeline directory (such as scripts/pipelines), its files go into the agent's
# local pipeline directory first, with QUENLO_WORK_DIR set to the agent's directory.
# Usage: bench/ferrow/idle_cost.sh [build-dir] [seconds] [pipeline-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="${1:-build}"
WINDOW="${2:-60}"
SETTLE=5
EXE="$BUILD_DIR/src/ferrow/quenlo"
[ -x "$EXE" ] || { echo "no agent at $EXE; build first" >&2; exit 1; }

PIPELINES="${3:-}"

WORK="$(mktemp -d)"
cp "$EXE" "$WORK/quenlo"
if [ -n "$PIPELINES" ]; then
  mkdir -p "$WORK/conf/continuous_pipeline_config/local"
  cp "$PIPELINES"/*.json "$WORK/conf/continuous_pipeline_config/local/"
  export QUENLO_WORK_DIR="$WORK"
fi
"$WORK/quenlo" >"$WORK/output.txt" 2>&1 &
PID=$!
cleanup() { kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; } # utime + stime
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status"; }

sleep "$SETTLE"
HZ="$(getconf CLK_TCK)"
START_TICKS="$(cpu_ticks)"
START_NS="$(date +%s%N)"
RSS_MIN="$(rss_kb)"; RSS_MAX="$RSS_MIN"; RSS_FIRST="$RSS_MIN"
for _ in $(seq 1 "$WINDOW"); do
  sleep 1
  r="$(rss_kb)"
  [ "$r" -lt "$RSS_MIN" ] && RSS_MIN="$r"
  [ "$r" -gt "$RSS_MAX" ] && RSS_MAX="$r"
done
END_TICKS="$(cpu_ticks)"
END_NS="$(date +%s%N)"
RSS_LAST="$(rss_kb)"

awk -v t="$((END_TICKS - START_TICKS))" -v hz="$HZ" -v ns="$((END_NS - START_NS))" \
    -v first="$RSS_FIRST" -v last="$RSS_LAST" -v lo="$RSS_MIN" -v hi="$RSS_MAX" 'BEGIN {
  secs = ns / 1e9
  printf "window: %.1f s\n", secs
  printf "cpu: %d ticks of 1/%d s = %.3f%% of one core\n", t, hz, 100 * t / hz / secs
  printf "rss: first %d KiB, last %d KiB, min %d KiB, max %d KiB\n", first, last, lo, hi
}'
if [ -n "$PIPELINES" ] && [ -f "$WORK/data/self_metrics.json" ]; then
  echo "self metrics records written: $(grep -c . "$WORK/data/self_metrics.json" || true)"
fi
