#!/usr/bin/env bash
# The eBPF road of the built agent, with the scripted driver (a test tool) beside a copy
# of it in a temporary directory.
#   road: one pipeline "input_process_security" -> "flusher_file"; the driver's generator
#         sends security events of 10 tags for a window; prints the events delivered,
#         the agent's CPU time, events per agent CPU-second and the peak RSS (VmHWM).
#   idle: the four eBPF inputs, each in a pipeline of its own (a singleton input stands
#         alone) into the file flusher, the driver idle;
#         prints the agent's CPU share of one core (utime + stime) over the window.
# Usage: bench/end_to_end/ebpf_road.sh [build-dir] [road|idle] [seconds] [batches/s] [events/batch]
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="${1:-build}"
MODE="${2:-road}"
WINDOW="${3:-20}"
RATE="${4:-150}"
BATCH="${5:-1000}"
EXE="$BUILD_DIR/src/ferrow/quenlo"
DRIVER=""
for candidate in "$BUILD_DIR/test/ferrow/ebpf_driver/libnetwork_observer.so" "$BUILD_DIR/test/ebpf/libnetwork_observer.so"; do
  [ -f "$candidate" ] && { DRIVER="$candidate"; break; }
done
[ -x "$EXE" ] || { echo "no agent at $EXE; build first" >&2; exit 1; }
[ -n "$DRIVER" ] || { echo "no scripted driver under $BUILD_DIR; build ferrow_unittest first" >&2; exit 1; }

WORK="$(mktemp -d /dev/shm/ebpf_road.XXXXXX 2>/dev/null || mktemp -d)"
cp "$EXE" "$WORK/quenlo"
cp "$DRIVER" "$WORK/libnetwork_observer.so"
mkdir -p "$WORK/conf/continuous_pipeline_config/local"
pipeline() { # name, input
  cat >"$WORK/conf/continuous_pipeline_config/local/$1.json" <<JSON
{"inputs": [$2], "flushers": [{"Type": "flusher_file", "FilePath": "$WORK/out-$1.json"}]}
JSON
}
pipeline process '{"Type": "input_process_security"}'
TYPES=1
if [ "$MODE" = idle ]; then
  pipeline observer '{"Type": "input_network_observer", "ProbeConfig": {"EnableLog": true, "EnableSpan": true, "EnableMetric": true}}'
  pipeline file '{"Type": "input_file_security"}'
  pipeline network '{"Type": "input_network_security"}'
  TYPES=4
fi
mkfifo "$WORK/feed.fifo"
export QUENLO_SCRIPTED_DRIVER_FEED="$WORK/feed.fifo" QUENLO_SCRIPTED_DRIVER_LOG="$WORK/calls.jsonl"
(cd "$WORK" && exec ./quenlo >"$WORK/output.txt" 2>&1) &
PID=$!
exec 3<>"$WORK/feed.fifo"
cleanup() { exec 3>&- || true; kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

inits() { local n; n="$(grep -c '"entry":"init"' "$WORK/calls.jsonl" 2>/dev/null)" || true; echo "${n:-0}"; }
for _ in $(seq 1 600); do
  [ "$(inits)" -ge "$TYPES" ] && break
  sleep 0.1
done
[ "$(inits)" -ge "$TYPES" ] \
  || { echo "the driver was not started; agent log:" >&2; tail -20 "$WORK/log/harvane.LOG" >&2; exit 1; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
HZ="$(getconf CLK_TCK)"
# The generator's sequence number in the last line written (its events count from 0).
last_seq() { tail -n 3 "$WORK/out-process.json" 2>/dev/null | sed -n 's/.*"key0":"value\([0-9]*\)".*/\1/p' | tail -n 1; }

sleep 2
START_TICKS="$(cpu_ticks)"
START_NS="$(date +%s%N)"
if [ "$MODE" = idle ]; then
  sleep "$WINDOW"
  END_TICKS="$(cpu_ticks)"
  END_NS="$(date +%s%N)"
  awk -v t="$((END_TICKS - START_TICKS))" -v hz="$HZ" -v ns="$((END_NS - START_NS))" 'BEGIN {
    secs = ns / 1e9
    printf "idle, four eBPF inputs, window %.1f s: %d ticks of 1/%d s = %.3f%% of one core\n", secs, t, hz, 100 * t / hz / secs
  }'
  grep VmHWM "/proc/$PID/status"
  exit 0
fi

echo '{"kind":"generate","type":3,"rate":'"$RATE"',"batch_size":'"$BATCH"',"tags":10}' >&3
sleep "$WINDOW"
echo '{"kind":"generate","type":3,"rate":0}' >&3
# Drained once the last line stays the same for a second.
PREV=""; SEQ="$(last_seq)"
while [ "$SEQ" != "$PREV" ]; do PREV="$SEQ"; sleep 1; SEQ="$(last_seq)"; done
END_TICKS="$(cpu_ticks)"
END_NS="$(date +%s%N)"
HWM="$(awk '/^VmHWM:/ { print $2 }' "/proc/$PID/status")"
# A drop warning whose text repeats is written once, then as a count of its repeats.
DROPS="$(awk '/Push queue failed/ { n += match($0, /repeated:[0-9]+ more times/) ? substr($0, RSTART + 9, RLENGTH - 20) : 1 }
              END { print n + 0 }' "$WORK/log/harvane.LOG")"
awk -v seq="${SEQ:-0}" -v t="$((END_TICKS - START_TICKS))" -v hz="$HZ" -v ns="$((END_NS - START_NS))" \
    -v hwm="$HWM" -v drops="$DROPS" -v rate="$RATE" -v batch="$BATCH" 'BEGIN {
  events = seq + 1; cpu = t / hz; secs = ns / 1e9
  printf "offered: %d batches/s of %d events, 10 tags each\n", rate, batch
  printf "delivered: %d events (last sequence number + 1); drop warnings: %d\n", events, drops
  printf "agent cpu: %.2f s over %.1f s wall\n", cpu, secs
  printf "events per agent cpu-second: %.0f\n", (cpu > 0 ? events / cpu : 0)
  printf "peak rss (VmHWM): %d KiB\n", hwm
}'
