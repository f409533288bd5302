#!/usr/bin/env bash
# Part of the fleet is dead: fake_prometheus lists DEAD targets under the job "dead",
# all leading to a server that takes every connection and answers none (scraped every
# DEAD_INTERVAL, time-out DEAD_TIMEOUT), and one healthy target under the job "live"
# (every LIVE_INTERVAL). A copy of quenlo, under an open-file limit of OPEN_FILES (its
# transfer cap is a tenth of that), runs both for RUN_SECONDS. The live samples go to a
# file, the agent's own metrics to another. Prints, for the live job: its scrapes
# against those due, the longest gap between two and how far the latest scrape was
# from its due time (every scrape within one interval of due keeps every gap below two
# intervals); the gaps between its target-list requests; how far its samples' stamps
# are from the times their scrapes arrived; for the dead job: its connections against
# one per target and interval (a time-out tried again would make more) and the turns it
# counted as skipped; the agent's CPU-seconds and peak RSS. NEW_AT seconds into the run
# the operator lists a second live target: how long until its first scrape, and its
# scrapes against those due after it.
#
# Usage: bench/end_to_end/dead_targets.sh [build-dir]
# Environment: DEAD (1500), DEAD_INTERVAL (60s), DEAD_TIMEOUT (10s), LIVE_INTERVAL (5s),
#   RUN_SECONDS (240), NEW_AT (half of RUN_SECONDS), OPEN_FILES (1024), AGENT_CORES (the
#   cores the agent runs on, e.g. "11"; empty: as started), QUENLO (the agent binary, default the build's),
#   KEEP_WORK (a directory the run's files are copied to).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="$(cd "${1:-build}" && pwd)"
DEAD="${DEAD:-1500}"
DEAD_INTERVAL="${DEAD_INTERVAL:-60s}"
DEAD_TIMEOUT="${DEAD_TIMEOUT:-10s}"
LIVE_INTERVAL="${LIVE_INTERVAL:-5s}"
RUN_SECONDS="${RUN_SECONDS:-240}"
NEW_AT="${NEW_AT:-$((RUN_SECONDS / 2))}"
OPEN_FILES="${OPEN_FILES:-1024}"
AGENT_CORES="${AGENT_CORES:-}"
source bench/end_to_end/road_helpers.sh
HZ="$(getconf CLK_TCK)"

make_work_dir
cp "${QUENLO:-$BUILD_DIR/src/ferrow/quenlo}" "$WORK/quenlo"
# The dead server holds a connection per dead scrape in flight.
ulimit -n "$(ulimit -Hn)"
"$BUILD_DIR/test/support/fake_prometheus" --job live --targets 1 --samples 200 --dead-job dead \
  --dead-targets "$DEAD" --times "$WORK/times.txt" >"$WORK/prom.out" 2>&1 &
PROM=$!; PIDS+=("$PROM")
wait_for 'grep -q "operator on" "$WORK/prom.out"' 120
OPERATOR_PORT="$(sed -n 's/operator on 127.0.0.1:\([0-9]*\)/\1/p' "$WORK/prom.out")"

AGENT="$WORK/agent"
mkdir -p "$AGENT/sys/config/local" "$AGENT/elsewhere"
cp "$WORK/quenlo" "$AGENT/quenlo"
cat >"$AGENT/quenlo_config.json" <<JSON
{"ferrow_sys_conf_dir": "$AGENT/sys", "operator_service": "127.0.0.1", "operator_service_port": $OPERATOR_PORT,
 "_pod_name_": "bench-0", "max_open_files_limit": $OPEN_FILES}
JSON
cat >"$AGENT/sys/config/local/live.json" <<JSON
{"inputs": [{"Type": "input_prometheus", "ScrapeConfig": {"job_name": "live", "scrape_interval": "$LIVE_INTERVAL"}}],
 "flushers": [{"Type": "flusher_file", "FilePath": "$WORK/live.json"}]}
JSON
cat >"$AGENT/sys/config/local/dead.json" <<JSON
{"inputs": [{"Type": "input_prometheus", "ScrapeConfig": {"job_name": "dead", "scrape_interval": "$DEAD_INTERVAL",
  "scrape_timeout": "$DEAD_TIMEOUT"}}], "flushers": [{"Type": "flusher_blackhole"}]}
JSON
cat >"$AGENT/sys/config/local/self.json" <<JSON
{"inputs": [{"Type": "input_internal_metrics", "PluginSource": {"Interval": 1}}],
 "flushers": [{"Type": "flusher_file", "FilePath": "$WORK/self.json"}]}
JSON
PIN=()
[ -n "$AGENT_CORES" ] && PIN=(taskset -c "$AGENT_CORES")
(ulimit -n "$OPEN_FILES"; cd "$AGENT/elsewhere" && exec "${PIN[@]}" "$AGENT/quenlo" --ferrow_mode=true \
  >"$AGENT/output.txt" 2>&1) &
QUENLO=$!; PIDS+=("$QUENLO")
wait_for 'grep -q "pipeline start:succeeded" "$AGENT/harvane.LOG" 2>/dev/null' 60
START_MS="$(date +%s%3N)"
sleep "$NEW_AT"
kill -USR2 "$PROM"
sleep "$((RUN_SECONDS - NEW_AT))"
END_MS="$(date +%s%3N)"
TICKS="$(ticks "$QUENLO")"
HWM="$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$QUENLO/status")"
# The agent first, so that it sends nothing more; then the fake writes its times.
kill -TERM "$QUENLO"; wait "$QUENLO" 2>/dev/null || true
kill -TERM "$PROM"; wait "$PROM" 2>/dev/null || true
PIDS=()
# KEEP_WORK=dir: the run's files are copied there.
[ -n "${KEEP_WORK:-}" ] && cp -r "$WORK" "$KEEP_WORK"

python3 - "$WORK" "$START_MS" "$END_MS" "$LIVE_INTERVAL" "$DEAD_INTERVAL" "$DEAD" "$TICKS" "$HZ" "$HWM" <<'PY'
import json, re, sys
work, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def seconds(text):
    return int(text[:-1]) * (60 if text.endswith("m") else 1)
live_iv, dead_iv = seconds(sys.argv[4]), seconds(sys.argv[5])
dead, ticks, hz, hwm = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9])
scrapes, lists, dead_conns, added, new_scrapes = [], {}, 0, None, []
for line in open(f"{work}/times.txt"):
    part = line.split()
    if part[0] == "scrape":
        scrapes.append(int(part[1]))
    elif part[0] == "added":
        added = int(part[1])
    elif part[0] == "new":
        new_scrapes.append(int(part[2]))
    elif part[0] == "list":
        lists.setdefault(part[1], []).append(int(part[2]))
    elif part[0] == "dead":
        dead_conns = int(part[1])
window = [t for t in scrapes if start <= t <= end]
gaps = [b - a for a, b in zip(window, window[1:])]
due = (end - start) / 1000 / live_iv
# The grid of the live target: the first scrape's slot, then every interval.
lateness = [((t - window[0]) % (live_iv * 1000)) for t in window] if window else []
lateness = [l if l < live_iv * 500 else l - live_iv * 1000 for l in lateness]
print(f"live job, scraped every {live_iv} s for {(end - start) / 1000:.0f} s:")
print(f"  scrapes {len(window)} of {due:.0f} due; longest gap {max(gaps) / 1000 if gaps else 0:.2f} s "
      f"(within one interval of due keeps it below {2 * live_iv} s); "
      f"furthest from its slot {max(abs(l) for l in lateness) / 1000 if lateness else 0:.3f} s")
for job in ("live", "dead"):
    times = [t for t in lists.get(job, []) if start <= t <= end]
    g = [b - a for a, b in zip(times, times[1:])]
    if g:
        print(f"  {job} target lists: {len(times)} requests, gaps {min(g) / 1000:.2f} to {max(g) / 1000:.2f} s, "
              f"mean {sum(g) / len(g) / 1000:.2f} s")
# The stamps of the live samples ("up", whole seconds in the file) against the second
# their scrape arrived in.
stamps = set()
for line in open(f"{work}/live.json"):
    try:
        record = json.loads(line)
    except ValueError:
        continue
    if record.get("__name__") == "up" and "__time__" in record:
        stamps.add(int(record["__time__"]))
seconds_of_scrapes = [t // 1000 for t in scrapes + new_scrapes]
offsets = [min(abs(s - t) for t in seconds_of_scrapes) for s in stamps if start // 1000 <= s <= end // 1000]
if offsets:
    print(f"  sample stamps: {sum(1 for o in offsets if o <= 1)} of {len(offsets)} scrapes stamped within a second "
          f"of their arrival, the furthest {max(offsets)} s away")
if added is not None:
    later = [t for t in new_scrapes if added <= t <= end]
    first = f"{(later[0] - added) / 1000:.2f} s" if later else "none"
    print(f"  a target listed {(added - start) / 1000:.0f} s in: first scrape after {first} "
          f"(a list request and a turn can each take an interval), {len(later)} scrapes "
          f"of {(end - added) / 1000 / live_iv:.0f} due after it")
skipped = {}
for line in open(f"{work}/self.json"):
    for job, value in re.findall(r'"job":"(\w+)".*?"prom_scrape_skipped_total":"?(\d+)', line):
        skipped[job] = skipped.get(job, 0) + int(value)
print(f"dead job, {dead} targets every {dead_iv} s: {dead_conns} connections "
      f"(one per target and interval: {dead * (end - start) / 1000 / dead_iv:.0f}); "
      f"turns skipped {skipped.get('dead', 0)}, of the live job {skipped.get('live', 0)}")
print(f"agent: {ticks / hz:.1f} CPU-s, {ticks / hz / ((end - start) / 1000):.3f} of a core, peak RSS {hwm / 1024:.1f} MB")
PY
