#!/usr/bin/env bash
# An operator that hands one agent very many targets: for each count of COUNTS,
# fake_prometheus lists that many targets under each of JOBS jobs (spread over EXPORTERS exporters of
# SAMPLES samples each, no ETag unless ETAG is set) and a copy of quenlo scrapes them
# every SCRAPE_INTERVAL into a black hole, under an open-file limit of OPEN_FILES. After
# WARM_SECONDS it measures MEASURE_SECONDS and prints, per count: the agent's RSS at the
# end and its peak (VmHWM), its open descriptors (at the end and the most seen, sampled
# every second), its CPU (utime + stime of all threads) in CPU-seconds per minute, the
# scrapes the exporters answered per minute beside the number the admitted targets
# should make, and whether a pipeline was stopped or the agent ended. An agent whose RSS
# passes MAX_RSS_MB is stopped there (the shared machine's memory), and said so.
#
# Usage: bench/end_to_end/many_targets.sh [build-dir]
# Environment: COUNTS ("10000 100000 1000000"), JOBS (1), EXPORTERS (8), SAMPLES (10),
#   SCRAPE_INTERVAL (15s), WARM_SECONDS (30), MEASURE_SECONDS (60), OPEN_FILES (20000),
#   MAX_RSS_MB (4000), ETAG (empty), AGENT_FLAGS (extra agent configuration keys, JSON
#   members such as '"prom_max_targets_per_job": 20000'), QUENLO (the agent binary,
#   default the build's; copied once at the start).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="$(cd "${1:-build}" && pwd)"
COUNTS="${COUNTS:-10000 100000 1000000}"
JOBS="${JOBS:-1}"
EXPORTERS="${EXPORTERS:-8}"
SAMPLES="${SAMPLES:-10}"
SCRAPE_INTERVAL="${SCRAPE_INTERVAL:-15s}"
WARM_SECONDS="${WARM_SECONDS:-30}"
MEASURE_SECONDS="${MEASURE_SECONDS:-60}"
OPEN_FILES="${OPEN_FILES:-20000}"
MAX_RSS_MB="${MAX_RSS_MB:-4000}"
ETAG="${ETAG:-}"
AGENT_FLAGS="${AGENT_FLAGS:-}"
HZ="$(getconf CLK_TCK)"

WORK="$(mktemp -d)"
cp "${QUENLO:-$BUILD_DIR/src/ferrow/quenlo}" "$WORK/quenlo"
PIDS=()
stop_all() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_all; rm -rf "$WORK"' EXIT

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; } # utime + stime
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
field() { sed -n "s/.*\"$2\":\([0-9a-z]*\).*/\1/p" "$1" 2>/dev/null; }
wait_for() { # condition text, seconds
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2; return 1
}
seconds_of() { # 15s, 1m, 2m30s -> seconds (the forms this script is given)
  local text="$1" total=0 n
  while [[ "$text" =~ ^([0-9]+)([hms])(.*)$ ]]; do
    n="${BASH_REMATCH[1]}"
    case "${BASH_REMATCH[2]}" in h) total=$((total + n * 3600));; m) total=$((total + n * 60));; s) total=$((total + n));; esac
    text="${BASH_REMATCH[3]}"
  done
  echo "$total"
}
INTERVAL_S="$(seconds_of "$SCRAPE_INTERVAL")"

printf "%-9s %-9s %9s %9s %8s %8s %10s %12s %10s  %s\n" targets admitted "RSS MB" "peak MB" fds "max fds" "CPU-s/min" "scrapes/min" "expected" notes

for COUNT in $COUNTS; do
  RUN="$WORK/$COUNT"
  mkdir -p "$RUN"
  ETAG_ARGS=()
  [ -n "$ETAG" ] && ETAG_ARGS=(--etag "$ETAG")
  "$BUILD_DIR/test/support/fake_prometheus" --targets "$COUNT" --jobs "$JOBS" --exporters "$EXPORTERS" \
    --samples "$SAMPLES" --status "$RUN/prom.json" "${ETAG_ARGS[@]}" >"$RUN/prom.out" 2>&1 &
  PROM=$!; PIDS+=("$PROM")
  wait_for 'grep -q "operator on" "$RUN/prom.out"' 120
  OPERATOR_PORT="$(sed -n 's/operator on 127.0.0.1:\([0-9]*\)/\1/p' "$RUN/prom.out")"

  AGENT="$RUN/agent"
  mkdir -p "$AGENT/sys/config/local" "$AGENT/elsewhere"
  cp "$WORK/quenlo" "$AGENT/quenlo"
  cat >"$AGENT/quenlo_config.json" <<JSON
{"ferrow_sys_conf_dir": "$AGENT/sys", "operator_service": "127.0.0.1", "operator_service_port": $OPERATOR_PORT,
 "_pod_name_": "bench-0", "max_open_files_limit": $OPEN_FILES${AGENT_FLAGS:+, $AGENT_FLAGS}}
JSON
  for K in $(seq 1 "$JOBS"); do
    NAME=node; [ "$K" -gt 1 ] && NAME="node-$K"
    cat >"$AGENT/sys/config/local/prom-$K.json" <<JSON
{"inputs": [{"Type": "input_prometheus", "ScrapeConfig": {"job_name": "$NAME", "scrape_interval": "$SCRAPE_INTERVAL",
  "scrape_timeout": "5s"}}], "flushers": [{"Type": "flusher_blackhole"}]}
JSON
  done
  (ulimit -n "$OPEN_FILES"; cd "$AGENT/elsewhere" && exec "$AGENT/quenlo" --ferrow_mode=true >"$AGENT/output.txt" 2>&1) &
  QUENLO=$!; PIDS+=("$QUENLO")
  wait_for 'grep -q "pipeline start:succeeded" "$AGENT/harvane.LOG" 2>/dev/null' 60

  NOTES=""
  MAX_FDS=0
  watch() { # seconds; false once the agent ended or passed MAX_RSS_MB
    local i rss n
    for i in $(seq 1 "$1"); do
      if ! kill -0 "$QUENLO" 2>/dev/null; then NOTES="agent ended"; return 1; fi
      n="$(fds "$QUENLO")"; [ "$n" -gt "$MAX_FDS" ] && MAX_FDS="$n"
      rss="$(status_kb "$QUENLO" VmRSS)"
      if [ "${rss:-0}" -gt $((MAX_RSS_MB * 1024)) ]; then NOTES="stopped at ${MAX_RSS_MB} MB RSS"; return 1; fi
      sleep 1
    done
  }
  T0=0; T1=0; S0=0; S1=0; RSS=0; HWM=0; FDS=0; ELAPSED=1
  if watch "$WARM_SECONDS"; then
    T0="$(ticks "$QUENLO")"; S0="$(field "$RUN/prom.json" scrapes)"; NS0="$(date +%s%N)"
    if watch "$MEASURE_SECONDS"; then
      T1="$(ticks "$QUENLO")"; S1="$(field "$RUN/prom.json" scrapes)"; NS1="$(date +%s%N)"
      ELAPSED=$(( (NS1 - NS0) / 1000000 ))
      RSS="$(status_kb "$QUENLO" VmRSS)"; HWM="$(status_kb "$QUENLO" VmHWM)"; FDS="$(fds "$QUENLO")"
    fi
  fi
  if [ -z "$NOTES" ]; then
    grep -q "prepare to stop current running pipeline" "$AGENT/harvane.LOG" && NOTES="a pipeline was stopped"
  fi
  # Of each job its last total, summed.
  ADMITTED="$(sed -n 's/.*prom job:\(node[-0-9]*\).*total:\([0-9]*\).*/\1 \2/p' "$AGENT/harvane.LOG" |
    awk '{ last[$1] = $2 } END { for (j in last) sum += last[j]; print sum + 0 }')"
  REFUSED="$(grep -c "target limit" "$AGENT/harvane.LOG" || true)"
  LOG_LINES="$(cat "$AGENT"/harvane.LOG* 2>/dev/null | wc -l)"
  NOTES="${NOTES:+$NOTES; }$LOG_LINES log lines"
  [ "$REFUSED" -gt 0 ] && NOTES="$NOTES, $REFUSED on the target limit"
  awk -v count="$COUNT" -v admitted="${ADMITTED:-0}" -v rss="$RSS" -v hwm="$HWM" -v fds="$FDS" -v maxfds="$MAX_FDS" \
      -v t="$((T1 - T0))" -v hz="$HZ" -v s="$(( ${S1:-0} - ${S0:-0} ))" -v ms="$ELAPSED" -v iv="$INTERVAL_S" \
      -v notes="$NOTES" 'BEGIN {
    min = ms / 60000
    printf "%-9d %-9d %9.1f %9.1f %8d %8d %10.2f %12.0f %10.0f  %s\n", count, admitted, rss / 1024, hwm / 1024,
      fds, maxfds, (min > 0 ? t / hz / min : 0), (min > 0 ? s / min : 0), admitted * 60 / iv, notes
  }'
  stop_all
  cp "$AGENT/harvane.LOG" "$WORK/harvane-$COUNT.LOG" 2>/dev/null || true
  [ -n "${KEEP_LOGS:-}" ] && cp "$AGENT/harvane.LOG" "${KEEP_LOGS}-$COUNT.LOG" 2>/dev/null || true
done
