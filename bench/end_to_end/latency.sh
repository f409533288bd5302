#!/usr/bin/env bash
# How late a line reaches the log service, with the agent on its default settings:
# latency_run (test/end_to_end) runs the built agent on one file in an isolated network
# of its own; a writer appends one line at a time, each stamped with its write time, and
# the fake service notes each line's delay as its request arrives. This script runs it
# at each rate of RATES, one after the other, and prints per rate the delay's median,
# 99th percentile, maximum and minimum (ms) over the lines after the first 2 s.
#
# Usage: bench/end_to_end/latency.sh [build-dir]
# Environment: RATES ("100 1000", lines a second), SECONDS_EACH (60), AGENT_SETTINGS
#   (name=value,... added to the agent's configuration, e.g. quiet_time_busy_files=1),
#   AGENT_CPUS and OWN_CPUS (cores of the agent, and of the writer and the service: as
#   taskset takes them; empty: no pinning), QUENLO_AGENT_BINARY (another build of the
#   agent), RESULTS (latency.jsonl in the working directory), EXACTLY_ONCE (the input's
#   "EnableExactlyOnce" slots; 0: the default mode), ANSWER_LATENCY_MS (every answer of
#   the service that many milliseconds late; 0: at once).
set -euo pipefail

BUILD_DIR="$(cd "${1:-build}" && pwd)"
RUN="$BUILD_DIR/test/end_to_end/latency_run"
RATES="${RATES:-100 1000}"
SECONDS_EACH="${SECONDS_EACH:-60}"
AGENT_SETTINGS="${AGENT_SETTINGS:-}"
EXACTLY_ONCE="${EXACTLY_ONCE:-0}"
ANSWER_LATENCY_MS="${ANSWER_LATENCY_MS:-0}"
RESULTS="${RESULTS:-$PWD/latency.jsonl}"
[ -x "$RUN" ] || { echo "no $RUN: build the latency_run target" >&2; exit 2; }

: >"$RESULTS"
for rate in $RATES; do
  dir="$(mktemp -d "${TMPDIR:-/tmp}/latency_run.XXXXXX")"
  if ! TMPDIR="$dir" "$RUN" --rate="$rate" --seconds="$SECONDS_EACH" --agent_settings="$AGENT_SETTINGS" \
      --exactly_once="$EXACTLY_ONCE" --answer_latency_ms="$ANSWER_LATENCY_MS" \
      --agent_cpus="${AGENT_CPUS:-}" --own_cpus="${OWN_CPUS:-}" >>"$RESULTS" 2>"$dir.err"; then
    echo "FAILED at $rate lines a second; its last output:" >&2
    tail -n 20 "$dir.err" >&2
  fi
  rm -rf "$dir" "$dir.err"
done

python3 - "$RESULTS" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    if not line.strip():
        continue
    run = json.loads(line)
    mode = ""
    if run.get("exactly_once"):
        mode += ", exactly-once (%d slots)" % run["exactly_once"]
    if run.get("answer_latency_ms"):
        mode += ", answers %d ms late" % run["answer_latency_ms"]
    print("%5d lines/s for %g s%s%s: %d of %d arrived in %d requests (at most %d lines); delay p50 %.0f ms, "
          "p99 %.0f ms, max %.0f ms, min %.0f ms"
          % (run["rate"], run["seconds"], " (" + run["agent_settings"] + ")" if run["agent_settings"] else "", mode,
             run["arrived"], run["written"], run["requests"], run["largest_request_lines"], run["p50_ms"],
             run["p99_ms"], run["max_ms"], run["min_ms"]))
PY
