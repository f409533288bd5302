#!/usr/bin/env bash
# What the agent costs when nothing happens, scenario by scenario, one after another
# (inside an isolated network, as the road scripts run). For each scenario a fresh copy
# of the built agent starts in a directory of its own, delivers what there is to deliver,
# settles, and is then watched over a window: its CPU share of one core from utime +
# stime (/proc/<pid>/stat, the issue's measure) and from the run time of its threads
# (/proc/<pid>/task/*/schedstat, exact where ticks only sample), its resident memory,
# and the wake-ups per second of each thread (context switches, /proc/<pid>/task/*/status)
# by its name.
#
# Scenarios:
#   bare          no pipeline at all
#   files         the default pipelines (scripts/pipelines) and one file input on a
#                 directory of 10 quiet one-line files into a zaq flusher (fake_zaq_service)
#   prometheus    files, and a Prometheus job whose operator lists no targets
#   ebpf          files, and the four eBPF inputs on the scripted driver, idle
#   device        files, and the three device pipelines on quiet devices (idle terminals)
#   many          the default pipelines and one file input on a directory of 10 000 idle
#                 one-line files into the zaq flusher, inotify working (MANY_DEFAULTS=0:
#                 without the default pipelines, whose self metrics hold a series per file)
#   many-polling  the same with the inotify watch limit exhausted (a user namespace whose
#                 max_inotify_watches is 0): the polling fallback
#
# Usage: bench/ferrow/idle_cost.sh [build-dir] [seconds] [scenario]...
# Environment: SETTLE (seconds after delivery before the window, 20), MANY_FILES (10000),
#   SETTLE_MANY (seconds after the delivery before the window of the many scenarios, 200:
#   the pollers leave a watched directory alone once it has been watched for longer than
#   ignore_file_modify_timeout, 180 s, and two directory iterations), HEAP_STATS (set: the
#   allocator's statistics at the window's end, through gdb). The memory per file is
#   given from the last reading and from the mean and the maximum of one reading a second
#   over the window (the mean is the steady figure: a single reading swings with where
#   the metrics pass falls), AGENT_BINARY (the agent to run, build-dir/src/ferrow/quenlo by
#   default: for comparing builds).
# Needs root (network and user namespaces), fake_zaq_service, isolated_run and
# fake_prometheus; the ebpf scenario needs the scripted driver (ninja ebpf_scripted_driver).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="$(cd "${1:-build}" && pwd)"
if [ -z "${QUENLO_IDLE_INSIDE:-}" ]; then
  export QUENLO_IDLE_INSIDE=1
  exec "$BUILD_DIR/test/support/isolated_run" --host proj.zaq.test -- "$0" "$@"
fi
WINDOW="${2:-120}"
shift $(( $# < 2 ? $# : 2 ))
SCENARIOS=("$@")
[ ${#SCENARIOS[@]} -gt 0 ] || SCENARIOS=(bare files prometheus ebpf device many many-polling)
SETTLE="${SETTLE:-20}"
MANY_FILES="${MANY_FILES:-10000}"
SETTLE_MANY="${SETTLE_MANY:-200}"
MANY_DEFAULTS="${MANY_DEFAULTS:-1}"
EXE="${AGENT_BINARY:-$BUILD_DIR/src/ferrow/quenlo}"
[ -x "$EXE" ] || { echo "no agent at $EXE; build first" >&2; exit 1; }
HZ="$(getconf CLK_TCK)"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() { # condition text, seconds
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2; return 1
}
field() { sed -n "s/.*\"$2\":\([0-9a-z]*\).*/\1/p" "$1" 2>/dev/null || true; }

# The fakes every scenario may use, started once.
"$BUILD_DIR/test/support/fake_zaq_service" --count-only --cert "$QUENLO_TEST_CERT_FILE" \
  --key "$QUENLO_TEST_KEY_FILE" --status "$WORK/zaq.json" >"$WORK/zaq.out" 2>&1 &
PIDS+=("$!")
wait_for 'grep -q "listening" "$WORK/zaq.out"' 30
"$BUILD_DIR/test/support/fake_prometheus" --targets 0 --status "$WORK/prom.json" >"$WORK/prom.out" 2>&1 &
PIDS+=("$!")
wait_for 'grep -q "operator on" "$WORK/prom.out"' 30
OPERATOR_PORT="$(sed -n 's/operator on 127.0.0.1:\([0-9]*\)/\1/p' "$WORK/prom.out")"
DRIVER=""
for candidate in "$BUILD_DIR/test/ebpf/libnetwork_observer.so" "$BUILD_DIR/test/ferrow/ebpf_driver/libnetwork_observer.so"; do
  [ -f "$candidate" ] && { DRIVER="$candidate"; break; }
done

# Per thread: tid, run time in ns, context switches.
thread_snapshot() {
  local task ran switches
  for task in /proc/"$1"/task/*; do
    read -r ran _ < "$task/schedstat" 2>/dev/null || continue
    switches="$(awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }' "$task/status" 2>/dev/null)" || continue
    echo "${task##*/} $ran $switches"
  done
}
# Per thread: tid and its name (the thread's own, or, for the main thread and the
# threads that name none, the first function of the agent's sources on its stack when
# gdb is present).
thread_names() {
  local task
  for task in /proc/"$1"/task/*; do echo "${task##*/} $(cat "$task/comm" 2>/dev/null)"; done >"$WORK/comm"
  if command -v gdb >/dev/null; then
    gdb -p "$1" -batch -ex "thread apply all bt 40" 2>/dev/null | awk '
      /^Thread [0-9]+ .*LWP/ { match($0, /LWP [0-9]+/); lwp = substr($0, RSTART + 4, RLENGTH - 4); named = 0; next }
      /^#/ && !named && / at .*\/src\// {
        fn = $0; sub(/^#[0-9]+ +(0x[0-9a-f]+ in )?/, "", fn); sub(/ ?\(.*$/, "", fn); sub(/^ferrow::/, "", fn)
        print lwp, fn; named = 1 }' >"$WORK/frames"
  else
    : >"$WORK/frames"
  fi
  awk 'FILENAME ~ /frames$/ { frame[$1] = $2; next }
       { name = $2; if ((name == "quenlo" || name == "") && ($1 in frame)) name = name "(" frame[$1] ")"; print $1, name }' \
    "$WORK/frames" "$WORK/comm"
}

# One scenario: the agent directory is ready; start it, let it settle, watch it.
measure() { # name, agent dir, expected pipelines, lines expected at the service, seconds to settle, aim %, [wrapper...]
  local name="$1" agent="$2" pipelines="$3" lines="$4" settle="$5" aim="$6"
  shift 6
  local logs_before
  logs_before="$(field "$WORK/zaq.json" logs)"; logs_before="${logs_before:-0}"
  (cd "$agent" && QUENLO_WORK_DIR="$agent" exec "$@" "$agent/quenlo" --ferrow_mode=true >"$agent/output.txt" 2>&1) &
  local pid=$!
  PIDS+=("$pid")
  started() { local n; n="$(grep -c "pipeline start:succeeded" "$agent/harvane.LOG" 2>/dev/null)" || true; echo "${n:-0}"; }
  if ! wait_for '[ "$(started)" -ge "$pipelines" ]' 120; then
    grep -E "\[(warning|error)\]|pipeline start" "$agent/harvane.LOG" | tail -20 >&2 || true
    return 1
  fi
  # A wrapper (unshare, sh) ends by executing the agent in its own process.
  local agent_pid="$pid"
  wait_for '[ "$(cat "/proc/$pid/comm" 2>/dev/null)" = quenlo ]' 30
  if [ "$lines" -gt 0 ]; then
    wait_for '[ "$(( $(field "$WORK/zaq.json" logs) - logs_before ))" -ge "$lines" ] 2>/dev/null' 600
  fi
  sleep "$settle"
  thread_snapshot "$agent_pid" >"$agent/threads.0"
  local t0 ns0
  t0="$(awk '{ print $14 + $15 }' "/proc/$agent_pid/stat")"; ns0="$(date +%s%N)"
  local rss_first
  rss_first="$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status")"
  # Resident memory once a second over the window: a single reading swings with where
  # the metrics pass and the allocator's periodic release fall in it.
  local end_ns=$(( ns0 + WINDOW * 1000000000 ))
  : >"$agent/rss"
  while [ "$(date +%s%N)" -lt "$end_ns" ]; do
    awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status" >>"$agent/rss"
    sleep 1
  done
  local t1 ns1 rss hwm
  t1="$(awk '{ print $14 + $15 }' "/proc/$agent_pid/stat")"; ns1="$(date +%s%N)"
  thread_snapshot "$agent_pid" >"$agent/threads.1"
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status")"
  hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$agent_pid/status")"
  read -r RSS_MIN RSS_MEAN RSS_MAX < <(awk 'NR == 1 || $1 < min { min = $1 } $1 > max { max = $1 } { sum += $1 }
    END { printf "%d %d %d\n", min, sum / NR, max }' "$agent/rss")
  if [ -n "${HEAP_STATS:-}" ] && command -v gdb >/dev/null; then
    # The allocator's own account: heap profilers outside the process do not see tcmalloc's.
    gdb -p "$agent_pid" -batch -ex 'set $buf = (char*)malloc(65536)' \
      -ex 'call (void)MallocExtension_GetStats($buf, 65536)' -ex 'printf "%s", $buf' -ex 'call (void)free($buf)' \
      2>/dev/null | grep -E '^MALLOC' >"$agent/heap" || true
  fi
  thread_names "$agent_pid" >"$agent/names"
  echo "== $name"
  awk -v t="$((t1 - t0))" -v hz="$HZ" -v ns="$((ns1 - ns0))" -v aim="$aim" -v rss="$rss" -v first="$rss_first" \
      -v hwm="$hwm" -v rmin="$RSS_MIN" -v rmean="$RSS_MEAN" -v rmax="$RSS_MAX" 'FILENAME ~ /names$/ { names[$1] = $2; next }
    FILENAME ~ /threads.0$/ { ran0[$1] = $2; sw0[$1] = $3; next }
    { secs = ns / 1e9; ran = ($2 - ran0[$1]); total += ran; w = ($3 - sw0[$1]) / secs; wakes += w
      line[++n] = sprintf("   thread %-7s %-36s %7.2f wake-ups/s %8.1f us/s", $1, ($1 in names ? names[$1] : "?"), w, ran / 1e3 / secs) }
    END { secs = ns / 1e9
      printf "   window %.1f s: utime+stime %d ticks = %.4f %% of a core (aim <= %s %%); threads ran %.4f %%\n", \
        secs, t, 100 * t / hz / secs, aim, 100 * total / 1e9 / secs
      printf "   %.2f wake-ups/s in all; VmRSS %d KiB (at the window start %d KiB; once a second over the window: min %d, mean %d, max %d KiB), VmHWM %d KiB\n", \
        wakes, rss, first, rmin, rmean, rmax, hwm
      for (i = 1; i <= n; ++i) print line[i] }' "$agent/names" "$agent/threads.0" "$agent/threads.1"
  [ -s "$agent/heap" ] && sed 's/^/   heap: /' "$agent/heap"
  RSS_KIB="$rss"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# An agent directory: its agent configuration and the default pipelines (unless bare).
new_agent() { # name, with default pipelines (0/1)
  local agent="$WORK/agent-$1"
  mkdir -p "$agent/sys/config/local" "$agent/logs"
  cp "$EXE" "$agent/quenlo"
  # The compatibility layout: the agent configuration beside the executable.
  ( umask 077; cat >"$agent/quenlo_config.json" <<JSON
{"ferrow_sys_conf_dir": "$agent/sys", "default_access_key_id": "fake-access-key-id", "default_access_key": "fake-access-key-secret",
 "operator_service": "127.0.0.1", "operator_service_port": $OPERATOR_PORT, "_pod_name_": "idle-0"}
JSON
  )
  if [ "$2" = 1 ]; then cp scripts/pipelines/*.json "$agent/sys/config/local/"; fi
  echo "$agent"
}
pipeline() { # agent, name, inputs JSON, processors JSON (may be empty), flushers JSON
  local processors=""
  [ -n "$4" ] && processors="\"processors\": [$4],"
  echo "{\"inputs\": [$3], $processors \"flushers\": [$5]}" >"$1/sys/config/local/$2.json"
}
file_road() { # agent, file count
  local i
  for i in $(seq 1 "$2"); do echo "quiet line of file $i" >"$1/logs/f$i.log"; done
  pipeline "$1" access "{\"Type\": \"input_file\", \"FilePaths\": [\"$1/logs/*.log\"]}" "" \
    '{"Type": "flusher_zaq", "Project": "proj", "Logstore": "access", "Endpoint": "zaq.test", "CompressType": "lz4"}'
}

for scenario in "${SCENARIOS[@]}"; do
  case "$scenario" in
    bare)
      agent="$(new_agent bare 0)"
      measure bare "$agent" 0 0 "$SETTLE" 0.02 ;;
    files)
      agent="$(new_agent files 1)"; file_road "$agent" 10
      measure files "$agent" 3 10 "$SETTLE" 0.1 ;;
    prometheus)
      agent="$(new_agent prometheus 1)"; file_road "$agent" 10
      pipeline "$agent" prom '{"Type": "input_prometheus", "ScrapeConfig": {"job_name": "node", "scrape_interval": "30s", "scrape_timeout": "10s"}}' "" \
        '{"Type": "flusher_zaq", "Project": "proj", "Logstore": "metrics", "Endpoint": "zaq.test", "TelemetryType": "metrics", "CompressType": "lz4"}'
      measure prometheus "$agent" 4 10 "$SETTLE" 0.1 ;;
    ebpf)
      if [ -z "$DRIVER" ]; then echo "== ebpf: skipped, no scripted driver under $BUILD_DIR (ninja ebpf_scripted_driver)"; continue; fi
      agent="$(new_agent ebpf 1)"; file_road "$agent" 10
      cp "$DRIVER" "$agent/libnetwork_observer.so"
      pipeline "$agent" observer '{"Type": "input_network_observer", "ProbeConfig": {"EnableLog": true, "EnableSpan": true, "EnableMetric": true}}' "" "{\"Type\": \"flusher_file\", \"FilePath\": \"$agent/out-observer.json\"}"
      for type in process file network; do
        pipeline "$agent" "$type" "{\"Type\": \"input_${type}_security\"}" "" "{\"Type\": \"flusher_file\", \"FilePath\": \"$agent/out-$type.json\"}"
      done
      mkfifo "$agent/feed.fifo"
      exec 3<>"$agent/feed.fifo"
      QUENLO_SCRIPTED_DRIVER_FEED="$agent/feed.fifo" QUENLO_SCRIPTED_DRIVER_LOG="$agent/calls.jsonl" \
        measure ebpf "$agent" 7 10 "$SETTLE" 0.1
      exec 3>&- ;;
    device)
      agent="$(new_agent device 1)"; file_road "$agent" 10
      mkdir -p "$agent/extra" "$agent/exdir" "$agent/crash"
      echo "the lines before the panic" >"$agent/extra/syslog.log"
      # Quiet devices: the terminals of idle programs that script(1) runs, whose input
      # is a FIFO nobody writes.
      mkfifo "$agent/quiet.fifo"
      exec 4<>"$agent/quiet.fifo"
      declare -A tty
      for device in kmsg bbox rdr; do
        script -q -c "sleep 100000" /dev/null <"$agent/quiet.fifo" >/dev/null 2>&1 &
        PIDS+=("$!")
        wait_for '[ -n "$(pgrep -P "$!" sleep)" ]' 30
        tty[$device]="$(readlink "/proc/$(pgrep -P "$!" sleep)/fd/0")"
      done
      http='{"Type": "flusher_jex_http", "RemoteIP": "127.0.0.1", "Port": 9, "RemoteURL": "/jex"}'
      pipeline "$agent" kmsg "{\"Type\": \"input_device\", \"FilePaths\": \"${tty[kmsg]}\"}" \
        "{\"Type\": \"processor_kmsg\"}, {\"Type\": \"processor_exdata\", \"ExDir\": \"$agent/exdir\", \"Files\": [{\"name\": \"syslog\", \"filelist\": [\"$agent/extra/syslog.log\"], \"key\": [\"panic\"], \"size\": 1}]}" "$http"
      pipeline "$agent" bbox "{\"Type\": \"input_device\", \"FilePaths\": \"${tty[bbox]}\"}" '{"Type": "processor_bbox"}' \
        "{\"Type\": \"flusher_jex_file\", \"FilePath\": \"$agent/bbox.out\"}"
      pipeline "$agent" rdr "{\"Type\": \"input_device\", \"FilePaths\": \"${tty[rdr]}\"}" \
        "{\"Type\": \"processor_rdr\", \"RdrPath\": \"$agent/crash\"}" "$http"
      measure device "$agent" 6 10 "$SETTLE" 0.1
      exec 4>&- ;;
    many|many-polling)
      wrapper=()
      aim=1
      if [ "$scenario" = many-polling ]; then
        # A user namespace of its own, whose inotify watch limit is 0: every watch fails.
        wrapper=(unshare --user --map-root-user sh -c 'echo 0 >/proc/sys/user/max_inotify_watches && exec "$0" "$@"')
        aim=5
      fi
      if [ "$scenario" = many ]; then
        echo "== $scenario: the same window without the files, for the memory per file"
        base="$(new_agent "$scenario-base" "$MANY_DEFAULTS")"; file_road "$base" 1
        measure "$scenario (one file)" "$base" $(( MANY_DEFAULTS == 1 ? 3 : 1 )) 1 "$SETTLE_MANY" "$aim" >"$WORK/base.out"
        cat "$WORK/base.out"
        BASE_RSS="$RSS_KIB"; BASE_MEAN="$RSS_MEAN"; BASE_MAX="$RSS_MAX"
      fi
      # Written just before the start, every file is read once (the existing-file scan
      # reads the first of them, the pollers the others); the window waits for the
      # pollers to settle.
      agent="$(new_agent "$scenario" "$MANY_DEFAULTS")"; file_road "$agent" "$MANY_FILES"
      measure "$scenario" "$agent" $(( MANY_DEFAULTS == 1 ? 3 : 1 )) "$MANY_FILES" "$SETTLE_MANY" "$aim" "${wrapper[@]}"
      if [ -n "${BASE_RSS:-}" ]; then
        awk -v rss="$RSS_KIB" -v base="$BASE_RSS" -v mean="$RSS_MEAN" -v bmean="$BASE_MEAN" -v max="$RSS_MAX" \
            -v bmax="$BASE_MAX" -v n="$MANY_FILES" 'BEGIN {
          printf "   resident memory per file: %.2f KiB ((%d - %d) KiB / %d files; aim <= 2 KB)\n", (rss - base) / (n - 1), rss, base, n - 1
          printf "   resident memory per file over the window: mean %.2f KiB ((%d - %d) KiB), max %.2f KiB ((%d - %d) KiB)\n", \
            (mean - bmean) / (n - 1), mean, bmean, (max - bmax) / (n - 1), max, bmax }'
      fi
      if [ "$scenario" = many-polling ]; then
        echo "   watches refused: $(grep -c "failed to register dir" "$agent/harvane.LOG" || true)"
      fi ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
done
