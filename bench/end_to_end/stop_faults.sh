#!/usr/bin/env bash
# An operator's everyday stops against the file road: stop_fault_run (test/end_to_end)
# runs one in an isolated network of its own (a writer at RATE lines a second into a
# watched app.log, file input -> zaq flusher -> the fake service, the agent with its
# default settings and no file_encryption_key) and prints one JSON line; this script
# runs each scenario RUNS times, JOBS at a time, and prints per run the lines written,
# those the service accepted, lost and doubled, then a line per scenario.
#
# Scenarios:
#   sigterm          SIGTERM mid-stream, a start 2 s later, wait until every line is in.
#   sighup           SIGHUP mid-stream; the agent goes on (a stop and a start if it ends),
#                    and a SIGTERM once every line is in.
#   unusable-buffer  a key, but a buffer directory on a read-only tmpfs (and one filled to
#                    its last byte: unusable-buffer-full); the service answers 503 from
#                    3 s on for 15 s, SIGTERM at 8 s with a 5-s exit time-out, a start once
#                    the service is back. Also printed: the error line and the alarm at
#                    the start naming the directory, what the exit counted as left (items,
#                    raw bytes) and whether its discard alarm reached the alarm output.
#   outage-rotated-read, outage-rotated-partly, outage-not-rotated (and each with "-key":
#                    a file_encryption_key, so that the exit keeps what it cannot send in a
#                    buffer file): the service answers 503 for a while, app.log is renamed to
#                    app.log.1 in the outage (as logrotate does) and the writer goes on in a
#                    new app.log, SIGTERM in the outage, a start once the service is back.
#                    "read": 2 000 lines a second, app.log.1 read to its end by the stop;
#                    "partly": 20 000 lines a second, more than the agent holds, app.log.1
#                    still being read at the stop. The exit waits EXIT_TIMEOUT s for the
#                    service (5; 0: the agent's own 60 s, and the outage then lasts 90 s so
#                    that the service stays down through the exit's wait). Also printed:
#                    where the stop's checkpoint left app.log.1 (pooled: read to its end;
#                    queued: to be read on).
#
# Usage: bench/end_to_end/stop_faults.sh [build-dir]
# Environment: RUNS (10), JOBS (2), SCENARIOS ("sigterm sighup unusable-buffer
#   unusable-buffer-full" and the six outage rows), WRITE_SECONDS (20; 25 for the unusable
#   buffer), RATE (20000; the outage rows set their own), EXIT_TIMEOUT (5, the outage rows),
#   AGENT (an agent executable in place of the built one, an earlier build for a
#   comparison), RESULTS (stop_faults.jsonl in the working directory).
set -euo pipefail

BUILD_DIR="$(cd "${1:-build}" && pwd)"
RUN="$BUILD_DIR/test/end_to_end/stop_fault_run"
RUNS="${RUNS:-10}"
JOBS="${JOBS:-2}"
OUTAGE_SCENARIOS="outage-rotated-read outage-rotated-partly outage-not-rotated"
OUTAGE_SCENARIOS="$OUTAGE_SCENARIOS $(for s in $OUTAGE_SCENARIOS; do printf '%s-key ' "$s"; done)"
SCENARIOS="${SCENARIOS:-sigterm sighup unusable-buffer unusable-buffer-full $OUTAGE_SCENARIOS}"
WRITE_SECONDS="${WRITE_SECONDS:-20}"
RATE="${RATE:-20000}"
AGENT="${AGENT:-}"
EXIT_TIMEOUT="${EXIT_TIMEOUT:-5}"
# The outage rows' exit wait, and how long their outage lasts past its start.
if [ "$EXIT_TIMEOUT" = 0 ]; then
  EXIT_FLAG="" OUTAGE_FOR=90
else
  EXIT_FLAG="--exit_timeout=$EXIT_TIMEOUT" OUTAGE_FOR=""
fi
RESULTS="${RESULTS:-$PWD/stop_faults.jsonl}"
[ -x "$RUN" ] || { echo "no $RUN: build the stop_fault_run target" >&2; exit 2; }

scenario_flags() {
  case "$1" in
    sigterm) echo "--signal=TERM --write_seconds=$WRITE_SECONDS --signal_at=8 --restart_after=2" ;;
    sighup) echo "--signal=HUP --write_seconds=$WRITE_SECONDS --signal_at=8 --restart_after=2" ;;
    unusable-buffer|unusable-buffer-full)
      local kind=readonly
      [ "$1" = unusable-buffer-full ] && kind=full
      echo "--signal=TERM --buffer=unusable --unusable=$kind --write_seconds=$(( WRITE_SECONDS + 5 ))" \
           "--signal_at=8 --outage_from=3 --outage_for=15 --exit_timeout=5 --restart_after=2" ;;
    outage-*-key) echo "$(scenario_flags "${1%-key}") --buffer=key" ;;
    outage-rotated-read) echo "--signal=TERM --write_seconds=$WRITE_SECONDS --rate=2000 --outage_from=3" \
                              "--outage_for=${OUTAGE_FOR:-15} --rotate_at=6 --signal_at=8 --restart_after=2 $EXIT_FLAG" ;;
    outage-rotated-partly) echo "--signal=TERM --write_seconds=$WRITE_SECONDS --rate=20000 --outage_from=2" \
                                "--outage_for=${OUTAGE_FOR:-16} --rotate_at=10 --signal_at=12 --restart_after=2 $EXIT_FLAG" ;;
    outage-not-rotated) echo "--signal=TERM --write_seconds=$WRITE_SECONDS --rate=2000 --outage_from=3" \
                             "--outage_for=${OUTAGE_FOR:-15} --signal_at=8 --restart_after=2 $EXIT_FLAG" ;;
    *) echo "unknown scenario $1" >&2; return 1 ;;
  esac
}

OUT="$(mktemp -d "${TMPDIR:-/tmp}/stop_faults.XXXXXX")"
trap 'rm -rf "$OUT"' EXIT

run_one() { # scenario, run number
  local name="$1-$2" dir agent=()
  dir="$(mktemp -d "${TMPDIR:-/tmp}/stop_fault_run.XXXXXX")"
  [ -z "$AGENT" ] || agent=(--agent="$AGENT")
  # shellcheck disable=SC2046 # the flags are words
  if TMPDIR="$dir" "$RUN" --scenario="$1" --rate="$RATE" $(scenario_flags "$1") "${agent[@]}" \
      >"$OUT/$name.json" 2>"$OUT/$name.err"; then
    python3 - "$OUT/$name.json" "$2" <<'PY' >&2
import json, sys
run = json.loads(open(sys.argv[1]).read())
extra = ""
if run["buffer"] != "none":
    extra = ("  start error %s alarm %s, left at exit %d items %d raw bytes, alarm %s, files read again %d"
             % (run["buffer_error_at_start"], run["buffer_alarm_at_start"], run["left_at_exit_items"],
                run["left_at_exit_raw_bytes"], run["left_at_exit_alarm"], run["files_read_again"]))
elif run["signal"] == "HUP":
    extra = "  went on after SIGHUP: %s" % run["hup_survived"]
if run.get("rotated_at_stop"):
    extra += "  app.log.1 at the stop: %s, files read again %d" % (run["rotated_at_stop"], run["files_read_again"])
print("%-27s run %2s: written %7d, accepted %7d, lost %6d, doubled %6d%s"
      % (run["scenario"], sys.argv[2], run["written"], run["accepted"], run["lost"], run["doubled"], extra))
PY
  else
    echo "FAILED $name; its last output:" >&2
    tail -n 20 "$OUT/$name.err" >&2
    rm -f "$OUT/$name.json"
  fi
  rm -rf "$dir"
}

for scenario in $SCENARIOS; do scenario_flags "$scenario" >/dev/null; done
for scenario in $SCENARIOS; do
  for run in $(seq 1 "$RUNS"); do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    run_one "$scenario" "$run" &
  done
  wait
done
cat "$OUT"/*.json >"$RESULTS" 2>/dev/null || true
echo "results: $RESULTS ($(wc -l <"$RESULTS") runs)"

python3 - "$RESULTS" <<'PY'
import json, sys
runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
groups = {}
for run in runs:
    groups.setdefault(run["scenario"], []).append(run)
for scenario, group in sorted(groups.items()):
    complete = sum(1 for run in group if run["lost"] == 0)
    print("%-27s %d runs: every line in %d of %d, lost %d, doubled %d (max %d in a run)"
          % (scenario, len(group), complete, len(group), sum(r["lost"] for r in group),
             sum(r["doubled"] for r in group), max(r["doubled"] for r in group)))
PY
