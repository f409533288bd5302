#!/usr/bin/env bash
# Many busy files at the cost of one: inside an isolated network, many_files_writer
# writes the same bytes (SIZE_MB at RATE_MB a second) into 1 file, into 1,000 and into
# 10,000 (each appended every TICK_MS), one shape after the other with a fresh agent
# and service each; the shape "written" is the one file's bytes written beforehand,
# outside the watched directory, and linked into it whole once the pipeline runs, so
# that the agent reads a file that does not grow as fast as it can (the road of a
# steadily written file set against the same road over bytes already written). The
# agent's file input sends them through the zaq flusher (LZ4) to fake_zaq_service,
# which reads every line into a ledger. Each shape waits until every line has arrived,
# then stops the service and checks that none is missing, doubled or corrupted (the
# service also verifies every request: signature, digest, sizes, sequence ids). It prints, per shape, the agent's CPU (utime + stime of all its
# threads, from /proc/<pid>/stat, from the writer's start, or the link, to the last
# line's arrival) as CPU-s per MB and MB per CPU-s, its peak RSS (VmHWM) and its CPU by
# thread (the threads carry the names of their roles); at the end each shape's CPU per
# MB as a ratio to that of one file, and one file's to that of the written one.
#
# The writer, the service and the agent run on cores of their own (taskset), taken in
# that order from CORES: 1 for the writer, 2 for the service, the next AGENT_CORES for
# the agent (a list that gives the writer one of the agent's cores is warned about).
# The machine may be shared: the shapes compared run one after the other in one run of
# the script.
#
# Usage: bench/end_to_end/many_files.sh [build-dir]
# Environment: SHAPES ("written 1 1000 10000": numbers of files, or "written"), RATE_MB
#   (20, MB = 10^6 bytes), WRITE_SECONDS (60), SIZE_MB (RATE_MB x WRITE_SECONDS; given,
#   it sets the seconds), TICK_MS (50), CORES (the contents of /work/cores, else every
#   core; a list of cores as taskset takes it), AGENT_CORES (4), STRACE_SECONDS (0:
#   else a summary of the agent's system calls of that many seconds, from the middle of
#   the writing),
#   PERF_SECONDS (0: else perf record of the agent over that many seconds from the
#   middle of the writing, its call graphs by PERF_CALL_GRAPH, "-g" by default, e.g.
#   "--call-graph dwarf"; the data is kept in PERF_DIR, default the working directory,
#   as many_files-<shape>-<agent's label>.perf.data),
#   AGENT_WRAPPER (a command the agent runs under, as in zaq_road.sh, e.g.
#   "env HEAPPROFILE=/tmp/heap" for the allocator's heap profile), AGENT_BINARY (the
#   agent to run, build-dir/src/ferrow/quenlo by default; several, separated by spaces,
#   are run one after the other for each shape: for comparing builds), ROUNDS (1: the
#   shapes with every agent, so many times over, every other round in the reverse
#   order, A B B A; from 2 rounds each shape's median, lowest and highest figures).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="$(cd "${1:-build}" && pwd)"
. bench/end_to_end/road_helpers.sh
enter_isolated_network "$BUILD_DIR" "$BUILD_DIR"

SHAPES="${SHAPES:-written 1 1000 10000}"
ROUNDS="${ROUNDS:-1}"
read -r -a AGENTS <<<"${AGENT_BINARY:-$BUILD_DIR/src/ferrow/quenlo}"
RATE_MB="${RATE_MB:-20}"
WRITE_SECONDS="${WRITE_SECONDS:-60}"
SIZE_MB="${SIZE_MB:-$(( RATE_MB * WRITE_SECONDS ))}"
TICK_MS="${TICK_MS:-50}"
AGENT_CORES="${AGENT_CORES:-4}"
STRACE_SECONDS="${STRACE_SECONDS:-0}"
PERF_SECONDS="${PERF_SECONDS:-0}"
PERF_DIR="${PERF_DIR:-$PWD}"
HZ="$(getconf CLK_TCK)"
if [ -z "${CORES:-}" ]; then
  CORES="$(cat /work/cores 2>/dev/null || echo "0-$(( $(nproc) - 1 ))")"
fi

# The cores of a taskset list, one a line.
expand_cores() {
  tr ',' '\n' <<<"$1" | while IFS=- read -r from to; do seq "$from" "${to:-$from}"; done
}
mapfile -t CORE_LIST < <(expand_cores "$CORES")
if [ "${#CORE_LIST[@]}" -lt $(( 3 + AGENT_CORES )) ]; then
  echo "CORES ($CORES) has fewer than $(( 3 + AGENT_CORES )) cores" >&2; exit 2
fi
WRITER_CPUS="${CORE_LIST[0]}"
ZAQ_CPUS="${CORE_LIST[1]},${CORE_LIST[2]}"
AGENT_CPUS="$(IFS=,; echo "${CORE_LIST[*]:3:$AGENT_CORES}")"
# The shapes written at the rate run beside the writer, the written one after it: on a
# core of the agent's, the writer's CPU slows only the former.
if printf '%s\n' "${CORE_LIST[@]:3:$AGENT_CORES}" | grep -qx "$WRITER_CPUS"; then
  echo "warning: the writer's core $WRITER_CPUS is one of the agent's: the shapes written at the rate" \
    "share it with the writer, the written one does not, so their ratio to it is overstated" >&2
fi

make_work_dir

echo "shapes: $SHAPES files; $SIZE_MB MB at $RATE_MB MB/s, each file appended every $TICK_MS ms (or as often as a share below a line allows);" \
  "writer on core $WRITER_CPUS, service on $ZAQ_CPUS, agent on $AGENT_CPUS"

RESULTS="$WORK/results"
: >"$RESULTS"
run_shape() { # shape (a number of files or "written"), agent executable, its label
  local shape="$1" binary="$2" label="$3" files="$1" name="files-$1-$3-$round"
  [ "$shape" = written ] && files=1
  local agent="$WORK/agent-$name"
  mkdir -p "$agent/sys/config/local" "$agent/elsewhere" "$agent/logs"
  cp "$binary" "$agent/quenlo"
  ( umask 077; cat >"$agent/quenlo_config.json" <<JSON
{"ferrow_sys_conf_dir": "$agent/sys", "default_access_key_id": "fake-access-key-id",
 "default_access_key": "fake-access-key-secret"}
JSON
  )
  cat >"$agent/sys/config/local/many.json" <<JSON
{"inputs": [{"Type": "input_file", "FilePaths": ["$agent/logs/*.log"]}],
 "flushers": [{"Type": "flusher_zaq", "Project": "proj", "Logstore": "many", "Endpoint": "zaq.test",
               "CompressType": "lz4"}]}
JSON
  local expect="$WORK/expect-$name" status="$WORK/zaq-$name.json"
  taskset -c "$ZAQ_CPUS" "$BUILD_DIR/test/support/fake_zaq_service" --count-only --cert "$QUENLO_TEST_CERT_FILE" \
    --key "$QUENLO_TEST_KEY_FILE" --status "$status" --expect "$expect" >"$WORK/zaq-$name.out" 2>&1 &
  local zaq=$!; PIDS+=("$zaq")
  wait_for 'grep -q "listening" "$WORK/zaq-$name.out"' 30
  (cd "$agent/elsewhere" && exec taskset -c "$AGENT_CPUS" ${AGENT_WRAPPER:-} "$agent/quenlo" --ferrow_mode=true \
     >"$agent/output.txt" 2>&1) &
  local wrapper=$!; PIDS+=("$wrapper")
  wait_for 'grep -q "pipeline start:succeeded" "$agent/harvane.LOG" 2>/dev/null' 60
  local quenlo
  quenlo="$(agent_pid "$wrapper" "$agent/quenlo")"

  # The files appear once the pipeline runs, so each is read from its start. The
  # written file's bytes are the one file's, written before at a rate no agent follows.
  local writer_dir="$agent/logs" rate="$(( RATE_MB * 1000000 ))" staged="$WORK/staged-$name"
  if [ "$shape" = written ]; then
    writer_dir="$staged"; rate=1000000000; mkdir -p "$staged"
  fi
  local start_ticks start_sys start_ns writer
  start_writer() {
    taskset -c "$WRITER_CPUS" "$BUILD_DIR/bench/end_to_end/many_files_writer" --dir "$writer_dir" --files "$files" \
      --bytes "$(( SIZE_MB * 1000000 ))" --rate "$rate" --tick-ms "$TICK_MS" \
      --expect "$expect.writing" >"$WORK/writer-$name.out" &
    writer=$!
  }
  local half=$(( SIZE_MB / RATE_MB / 2 ))
  if [ "$shape" = written ]; then
    start_writer; wait "$writer"
    half=1
    start_ticks="$(ticks "$quenlo")"; start_sys="$(systicks "$quenlo")"; start_ns="$(date +%s%N)"
    touch "$staged/f00000.log"
    ln "$staged/f00000.log" "$agent/logs/f00000.log"
    writer=""
  else
    start_ticks="$(ticks "$quenlo")"; start_sys="$(systicks "$quenlo")"; start_ns="$(date +%s%N)"
    start_writer
  fi
  if [ "$STRACE_SECONDS" -gt 0 ]; then
    sleep "$half"
    timeout -s INT "$STRACE_SECONDS" strace -c -f -p "$quenlo" -o "$WORK/strace-$name" 2>/dev/null || true
    echo "       system calls of $STRACE_SECONDS s from the middle of the writing:"
    head -n 14 "$WORK/strace-$name" | sed 's/^/         /'
  elif [ "$PERF_SECONDS" -gt 0 ]; then
    sleep "$half"
    perf record -q ${PERF_CALL_GRAPH:--g} -F 999 -e cpu-clock -p "$quenlo" -o "$PERF_DIR/many_files-$shape-$label.perf.data" \
      -- sleep "$PERF_SECONDS" >/dev/null 2>&1 || true
  fi
  [ -n "$writer" ] && wait "$writer"
  mv "$expect.writing" "$expect"
  local lines
  lines="$(awk '{ s += $2 } END { print s }' "$expect")"
  wait_for '[ "$(field "$status" numbered)" -ge "$lines" ] 2>/dev/null' 3600
  local end_ticks end_sys end_ns hwm threads switches
  end_ticks="$(ticks "$quenlo")"; end_sys="$(systicks "$quenlo")"; end_ns="$(date +%s%N)"
  hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$quenlo/status")"
  threads="$(thread_cpu "$quenlo" 10)"; switches="$(thread_switches "$quenlo" 10)"
  kill -TERM "$quenlo"; wait "$wrapper" 2>/dev/null || true
  # The service checks the ledger against the writer's counts as it stops.
  kill -TERM "$zaq"; wait "$zaq" 2>/dev/null || true
  local verdict bytes
  verdict="$(tail -n 1 "$WORK/zaq-$name.out")"
  bytes="$(sed -n 's/^wrote \([0-9]*\) bytes.*/\1/p' "$WORK/writer-$name.out")"
  echo "       writer: $(cat "$WORK/writer-$name.out")"
  awk -v shape="$shape" -v label="$( [ "${#AGENTS[@]}" -gt 1 ] && echo "$label " )" -v bytes="$bytes" -v lines="$lines" -v t="$(( end_ticks - start_ticks ))" \
      -v st="$(( end_sys - start_sys ))" -v hz="$HZ" -v ns="$(( end_ns - start_ns ))" -v hwm="$hwm" 'BEGIN {
    cpu = t / hz; mb = bytes / 1e6
    printf "%s%7s %s: %d lines, %.1f MB in %.1f s; agent CPU %.2f s (%.2f s system): %.4f CPU-s per MB, %.0f MB per CPU-s; VmHWM %.1f MiB\n", \
      label, shape, (shape == "written" ? "file" : "files"), lines, mb, ns / 1e9, cpu, st / hz, cpu / mb, (cpu > 0 ? mb / cpu : 0), hwm / 1024
  }'
  echo "       agent threads (CPU s since its start, in the kernel): $threads"
  echo "       their switches since its start (slept/preempted): $switches"
  echo "       service: $verdict"
  local missing extra corrupted bad rejected
  missing="$(sed -n 's/.*"missing":\([0-9]*\).*/\1/p' <<<"$verdict")"
  extra="$(sed -n 's/.*"extra":\([0-9]*\).*/\1/p' <<<"$verdict")"
  corrupted="$(sed -n 's/.*"corrupted":\([0-9]*\).*/\1/p' <<<"$verdict")"
  bad="$(sed -n 's/.*"bad_signatures":\([0-9]*\).*/\1/p' <<<"$verdict")"
  rejected="$(sed -n 's/.*"rejected":\([0-9]*\).*/\1/p' <<<"$verdict")"
  if [ "${missing:-x}" != 0 ] || [ "${extra:-x}" != 0 ] || [ "${corrupted:-x}" != 0 ] || [ "${bad:-x}" != 0 ] \
      || [ "${rejected:-x}" != 0 ]; then
    echo "       FAILED: lines missing, doubled or corrupted, or requests refused" >&2
    FAILED=1
  fi
  echo "$label $round $shape $(( end_ticks - start_ticks )) $bytes $hwm" >>"$RESULTS"
  rm -rf "$agent" "$staged" "$expect" "$expect.writing" "$status"
}

FAILED=0
LABELS=(A B C D E F G H)
read -r -a SHAPE_LIST <<<"$SHAPES"
for round in $(seq 1 "$ROUNDS"); do
  # Every other round takes the shapes and the agents the other way round, so that a
  # machine getting busier or quieter over the run does not favour one of them.
  order=("${!SHAPE_LIST[@]}") agents=("${!AGENTS[@]}")
  if (( round % 2 == 0 )); then
    order=($(printf '%s\n' "${order[@]}" | tac)) agents=($(printf '%s\n' "${agents[@]}" | tac))
  fi
  for s in "${order[@]}"; do
    for i in "${agents[@]}"; do
      run_shape "${SHAPE_LIST[$s]}" "${AGENTS[$i]}" "${LABELS[$i]}"
    done
  done
done
# Each shape against one file of the same agent and round, one file against the written one.
awk -v hz="$HZ" -v agents="${#AGENTS[@]}" '{
    who[NR] = $1; round[NR] = $2; shape[NR] = $3; cpm[NR] = $4 / hz / ($5 / 1e6); hwm[NR] = $6
    if ($3 == 1) one[$1, $2] = cpm[NR]
    if ($3 == "written") written[$1, $2] = cpm[NR]
  }
  END {
    for (i = 1; i <= NR; ++i) {
      label = (agents > 1 ? who[i] " " : "") (rounds > 1 ? "round " round[i] ": " : "")
      k = who[i] SUBSEP round[i]
      if (shape[i] == 1 && written[k] > 0)
        printf "%s1 file written at the rate to the same bytes written before: CPU per MB %.2f x\n", label, cpm[i] / written[k]
      if (shape[i] == 1 || shape[i] == "written") continue
      if (one[k] > 0) printf "%s%s files to 1: CPU per MB %.2f x; ", label, shape[i], cpm[i] / one[k]
      printf "%s files: VmHWM %.1f MiB\n", shape[i], hwm[i] / 1024
    }
    if (rounds < 2) exit
    # Over the rounds, for each agent: the median, lowest and highest of every shape CPU per
    # MB, of its ratio (to one file; of one file, to the written one) and of its VmHWM.
    for (i = 1; i <= NR; ++i) {
      k = who[i] SUBSEP round[i]; s = who[i] SUBSEP shape[i]
      add("cpms", s, cpm[i]); add("hwms", s, hwm[i] / 1024)
      if (shape[i] == 1 && written[k] > 0) add("ratios", s, cpm[i] / written[k])
      else if (shape[i] != 1 && shape[i] != "written" && one[k] > 0) add("ratios", s, cpm[i] / one[k])
      if (!(s in seen)) { seen[s] = 1; keys[++nkeys] = s }
    }
    for (j = 1; j <= nkeys; ++j) {
      s = keys[j]
      split(s, part, SUBSEP)
      line = sprintf("%s%7s: over %d rounds, CPU-s per MB median %.4f (%.4f-%.4f)", (agents > 1 ? part[1] " " : ""), \
        part[2], n["cpms", s], median("cpms", s), low["cpms", s], high["cpms", s])
      if (n["ratios", s] > 0)
        line = line sprintf(", to %s median %.2f x (%.2f-%.2f)", (part[2] == 1 ? "the written one" : "one file"), \
          median("ratios", s), low["ratios", s], high["ratios", s])
      print line sprintf(", VmHWM median %.1f MiB (%.1f-%.1f)", median("hwms", s), low["hwms", s], high["hwms", s])
    }
  }
  function add(set, key, value) {
    values[set, key, ++n[set, key]] = value
    if (n[set, key] == 1 || value < low[set, key]) low[set, key] = value
    if (n[set, key] == 1 || value > high[set, key]) high[set, key] = value
  }
  function median(set, key,   count, i, j, v, sorted) {
    count = n[set, key]
    for (i = 1; i <= count; ++i) {
      v = values[set, key, i]
      for (j = i - 1; j >= 1 && sorted[j] > v; --j) sorted[j + 1] = sorted[j]
      sorted[j + 1] = v
    }
    return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
  }' rounds="$ROUNDS" "$RESULTS"
echo "aims: CPU per MB of one file written at the rate <= 1.05 x that of the written one; with 1,000 files <= 2 x that of one file," \
  "with 10,000 <= 3 x; VmHWM <= 64 MiB with 1,000 files, <= 160 MiB with 10,000"
exit "$FAILED"
