#!/usr/bin/env bash
# The Prometheus road end to end: inside an isolated network, fake_prometheus (an
# operator listing TARGETS exporters of SAMPLES samples each, fixed seed, 0 to 6 labels),
# fake_zaq_service and a copy of quenlo scraping every 5 s for SCRAPE_SECONDS. It waits
# until the service has counted every sample of every scrape made (or, where scrapes
# failed, until nothing more arrives), then reports the samples delivered per
# CPU-second of the agent (utime + stime of all its threads) and its peak
# RSS (VmHWM); then IDLE_SECONDS with the job loaded and the operator listing no
# targets, as a share of one core. The fakes' CPU is not counted; the script says when
# one of them was the bottleneck.
#
# Usage: bench/end_to_end/prometheus_road.sh [build-dir]
# Environment: TARGETS (50), SAMPLES (20000), SCRAPE_SECONDS (60), IDLE_SECONDS (60),
#   FLUSHER (zaq: LZ4, signed requests; blackhole: the road up to the flusher only),
#   MAX_BYTES_PER_SEC (the agent's send limit; the default 200 MiB/s turns it off, so
#   that the road's own cost is measured: the agent's default, 25 MiB/s, is below the
#   ~40 MB/s that 50 targets of 20 000 samples every 5 s make), AGENT_BINARY (the agent
#   to run, build-dir/src/ferrow/quenlo by default: for comparing builds).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="$(cd "${1:-build}" && pwd)"
if [ -z "${QUENLO_ROAD_INSIDE:-}" ]; then
  export QUENLO_ROAD_INSIDE=1
  exec "$BUILD_DIR/test/support/isolated_run" --host proj.zaq.test -- "$0" "$BUILD_DIR"
fi

TARGETS="${TARGETS:-50}"
SAMPLES="${SAMPLES:-20000}"
SCRAPE_SECONDS="${SCRAPE_SECONDS:-60}"
IDLE_SECONDS="${IDLE_SECONDS:-60}"
FLUSHER="${FLUSHER:-zaq}"
MAX_BYTES_PER_SEC="${MAX_BYTES_PER_SEC:-209715200}"
SEED=61
HEALTH_METRICS=6 # per scrape: duration, body size, samples scraped, timeout, state, up
HZ="$(getconf CLK_TCK)"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; } # utime + stime
field() { sed -n "s/.*\"$2\":\([0-9a-z]*\).*/\1/p" "$1" 2>/dev/null; }
wait_for() { # condition text, seconds
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2; return 1
}

"$BUILD_DIR/test/support/fake_prometheus" --targets "$TARGETS" --samples "$SAMPLES" --seed "$SEED" \
  --status "$WORK/prom.json" >"$WORK/prom.out" 2>&1 &
PROM=$!; PIDS+=("$PROM")
wait_for 'grep -q "operator on" "$WORK/prom.out"' 30
OPERATOR_PORT="$(sed -n 's/operator on 127.0.0.1:\([0-9]*\)/\1/p' "$WORK/prom.out")"

if [ "$FLUSHER" = zaq ]; then
  "$BUILD_DIR/test/support/fake_zaq_service" --count-only --cert "$QUENLO_TEST_CERT_FILE" \
    --key "$QUENLO_TEST_KEY_FILE" --status "$WORK/zaq.json" >"$WORK/zaq.out" 2>&1 &
  ZAQ=$!; PIDS+=("$ZAQ")
  wait_for 'grep -q "listening" "$WORK/zaq.out"' 30
  FLUSHER_JSON='{"Type": "flusher_zaq", "Project": "proj", "Logstore": "metrics", "Endpoint": "zaq.test",
                 "TelemetryType": "metrics", "CompressType": "lz4"}'
else
  ZAQ=""
  FLUSHER_JSON='{"Type": "flusher_blackhole"}'
fi

AGENT="$WORK/agent"
mkdir -p "$AGENT/sys/config/local" "$AGENT/elsewhere"
cp "${AGENT_BINARY:-$BUILD_DIR/src/ferrow/quenlo}" "$AGENT/quenlo"
( umask 077; cat >"$AGENT/quenlo_config.json" <<JSON
{"ferrow_sys_conf_dir": "$AGENT/sys", "operator_service": "127.0.0.1", "operator_service_port": $OPERATOR_PORT,
 "_pod_name_": "bench-0", "default_access_key_id": "fake-access-key-id", "default_access_key": "fake-access-key-secret",
 "max_bytes_per_sec": $MAX_BYTES_PER_SEC}
JSON
)
cat >"$AGENT/sys/config/local/prom.json" <<JSON
{"inputs": [{"Type": "input_prometheus", "ScrapeConfig": {"job_name": "node", "scrape_interval": "5s",
  "scrape_timeout": "5s"}}], "flushers": [$FLUSHER_JSON]}
JSON

(cd "$AGENT/elsewhere" && exec "$AGENT/quenlo" --ferrow_mode=true >"$AGENT/output.txt" 2>&1) &
QUENLO=$!; PIDS+=("$QUENLO")
wait_for 'grep -q "pipeline start:succeeded" "$AGENT/harvane.LOG" 2>/dev/null' 60

START_TICKS="$(ticks "$QUENLO")"
PROM_START="$(ticks "$PROM")"; ZAQ_START="$( [ -n "$ZAQ" ] && ticks "$ZAQ" || echo 0)"
START_NS="$(date +%s%N)"
sleep "$SCRAPE_SECONDS"

# No targets from now on; once the subscriber has dropped them the scrape count stands.
kill -USR1 "$PROM"
wait_for '[ "$(field "$WORK/prom.json" targets_listed)" = false ]' 10
sleep 6 # one discovery period
SCRAPES="$(field "$WORK/prom.json" scrapes)"
EXPECTED=$(( SCRAPES * (SAMPLES + HEALTH_METRICS) ))
if [ -n "$ZAQ" ]; then
  # Every sample of every scrape; or, when scrapes failed (a time-out while the agent's
  # HTTP thread waited on a full queue), until the count has stood still for 10 s.
  last=-1; still=0
  for _ in $(seq 1 600); do
    now="$(field "$WORK/zaq.json" logs)"
    [ "$now" -ge "$EXPECTED" ] && break
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; last="$now"; fi
    [ "$still" -ge 10 ] && break
    sleep 1
  done
else
  # Nothing counts at a black hole: the road is done once the agent stops working.
  prev=-1
  wait_for 'now="$(ticks "$QUENLO")"; [ "$now" -eq "$prev" ] || { prev="$now"; false; }' 600
fi
END_TICKS="$(ticks "$QUENLO")"
END_NS="$(date +%s%N)"
PROM_END="$(ticks "$PROM")"; ZAQ_END="$( [ -n "$ZAQ" ] && ticks "$ZAQ" || echo 0)"
HWM_KB="$(awk '/^VmHWM:/ { print $2 }' "/proc/$QUENLO/status")"
# Failed scrapes are folded into one line per cause and minute, each with its count.
# No failed scrape means no such line: grep finds nothing, which is no error here.
FAILED="$({ grep -o 'failed scrapes:[0-9]*' "$AGENT/harvane.LOG" || true; } | awk -F: '{ s += $2 } END { print s + 0 }')"
DELIVERED=$(( SCRAPES * SAMPLES ))
if [ -n "$ZAQ" ]; then
  DELIVERED=$(( $(field "$WORK/zaq.json" logs) - SCRAPES * HEALTH_METRICS ))
fi

IDLE_START="$(ticks "$QUENLO")"; IDLE_NS0="$(date +%s%N)"
sleep "$IDLE_SECONDS"
IDLE_END="$(ticks "$QUENLO")"; IDLE_NS1="$(date +%s%N)"

awk -v scrapes="$SCRAPES" -v samples="$SAMPLES" -v delivered="$DELIVERED" -v failed="$FAILED" \
    -v t="$((END_TICKS - START_TICKS))" -v hz="$HZ" \
    -v ns="$((END_NS - START_NS))" -v hwm="$HWM_KB" -v it="$((IDLE_END - IDLE_START))" \
    -v ins="$((IDLE_NS1 - IDLE_NS0))" -v pt="$((PROM_END - PROM_START))" -v zt="$((ZAQ_END - ZAQ_START))" \
    -v flusher="$FLUSHER" 'BEGIN {
  cpu = t / hz; wall = ns / 1e9; total = scrapes * samples
  printf "flusher %s: %d scrapes, %d samples scraped, %d delivered in %.1f s\n", flusher, scrapes, total, delivered, wall
  if (failed > 0) printf "%d scrapes failed (see \"scrape failed\" in the agent log)\n", failed
  printf "agent CPU %.2f s: %.0f samples per CPU-second (aim >= 200000)\n", cpu, (cpu > 0 ? delivered / cpu : 0)
  printf "agent peak RSS (VmHWM) %.1f MB (aim <= 100)\n", hwm / 1024
  printf "idle with the job loaded, no targets: %.3f %% of a core (aim < 0.1)\n", 100 * (it / hz) / (ins / 1e9)
  if ((pt / hz) > (0.9 * wall)) printf "fake_prometheus used %.0f%% of a core: it was the bottleneck\n", 100 * pt / hz / wall
  if ((zt / hz) > (0.9 * wall)) printf "fake_zaq_service used %.0f%% of a core: it was the bottleneck\n", 100 * zt / hz / wall
}'
if [ -n "$ZAQ" ]; then
  echo "service totals: $(cat "$WORK/zaq.json")"
fi
