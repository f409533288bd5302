#!/usr/bin/env bash
# The file road end to end: inside an isolated network, fake_zaq_service and a copy of
# quenlo tailing one access log of SIZE_MB MiB (combined log format, varied lengths,
# generated with a fixed seed) into the service. For each road it waits until the
# service has counted every line (the file flusher: until its newest file holds the
# last line), then reports MB of input per CPU-second of the agent (utime + stime of
# all its threads, from /proc/<pid>/stat), the same by thread (the threads carry the
# names of their roles) and its peak RSS (VmHWM). After the regex road, IDLE_SECONDS
# with the pipeline loaded and nothing to read, as a share of one core. The service's
# CPU is not counted; the script says when it was the bottleneck.
#
# For each zaq road it then measures, in the same run, the work the road cannot avoid
# on the very bytes it handled (road_parts: line splitting, for the regex road the bare
# regex match of every line, LZ4 or Zstandard of the log groups the service received,
# MD5 of the bodies as sent) and prints the agent's CPU as a ratio to their sum; then
# the same with what carrying the bytes costs beside (the input read from the page
# cache, the bodies written through TLS over loopback, one load of the CA bundle), which
# no sending road avoids either; with SERVICE_CPUS the TLS peer reads on those cores.
#
# Roads: lines (split only, LZ4, signed requests), regex (split, the access-log regex
# of the README, LZ4, signed requests), zstd (lines with Zstandard), file (lines into
# the JSON-lines file flusher in place of zaq).
#
# Usage: bench/end_to_end/zaq_road.sh [build-dir]
# Environment: SIZE_MB (512), IDLE_SECONDS (60), ROADS ("lines regex zstd file"),
#   INPUT (an access log to use in place of the generated one; it is copied),
#   AGENT_WRAPPER (a command the agent runs under, such as "valgrind --tool=callgrind
#   --callgrind-out-file=F", for a profile of where its CPU goes; the figures are then
#   the wrapper's, the stop signal goes to the agent), AGENT_BINARY (the agent to run,
#   build-dir/src/ferrow/quenlo by default; several, separated by spaces, are run one
#   after the other on each road, their lines marked A, B, ...: for comparing builds),
#   ROUNDS (1: the roads with every agent, so many times over, A B A B), SERVICE_CPUS and
#   AGENT_CPUS (taskset lists: the service on the one, the agent and road_parts on the
#   other, so that the service's TLS, LZ4 and digest do not share the agent's cores;
#   unset, all run on the cores the script was given, as before).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="$(cd "${1:-build}" && pwd)"
. bench/end_to_end/road_helpers.sh
enter_isolated_network "$BUILD_DIR" "$BUILD_DIR"

SIZE_MB="${SIZE_MB:-512}"
IDLE_SECONDS="${IDLE_SECONDS:-60}"
ROADS="${ROADS:-lines regex zstd file}"
ROUNDS="${ROUNDS:-1}"
SERVICE_PIN=() AGENT_PIN=()
[ -n "${SERVICE_CPUS:-}" ] && SERVICE_PIN=(taskset -c "$SERVICE_CPUS")
[ -n "${AGENT_CPUS:-}" ] && AGENT_PIN=(taskset -c "$AGENT_CPUS")
# road_parts' TLS peer reads where the service read the agent's bodies.
PEER_PIN=()
[ -n "${SERVICE_CPUS:-}" ] && PEER_PIN=(--peer-cpus "$SERVICE_CPUS")
read -r -a AGENTS <<<"${AGENT_BINARY:-$BUILD_DIR/src/ferrow/quenlo}"
SEED=55
HZ="$(getconf CLK_TCK)"
# The README's pattern for the combined log format, and the same as a JSON string.
ACCESS_PATTERN='^(\S+) (\S+) (\S+) \[([^\]]+)\] "(\S+) (\S+) (\S+)" (\d{3}) (\d+|-) "([^"]*)" "([^"]*)"$'
ACCESS_REGEX="$(printf '%s' "$ACCESS_PATTERN" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"
ACCESS_KEYS='["client", "ident", "user", "time", "method", "path", "protocol", "status", "bytes", "referer", "agent"]'

make_work_dir

# The access log: each line a request of its own ("rid" counts the lines), paths,
# queries, referers and agents of varied lengths. Perl's generator gives the same
# file for the same seed on every machine. A given INPUT is copied, since each road
# gives the file a fresh modification time.
if [ -n "${INPUT:-}" ]; then
  cp "$INPUT" "$WORK/access.log.src"
  INPUT="$WORK/access.log.src"
else
  INPUT="$WORK/access.log.src"
  perl -e '
    use strict; use warnings;
    my ($seed, $bytes) = @ARGV; srand($seed);
    my @words = qw(api v1 v2 users orders items cart search static img css js assets product category
                   checkout login logout account settings profile reviews help docs download report);
    my @methods = (("GET") x 8, "POST", "POST", "PUT", "DELETE", "HEAD");
    my @statuses = ((200) x 14, 201, 204, 301, 302, 304, 400, 401, 403, 404, 404, 500, 502, 503);
    my @agents = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
                  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
                  "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
                  "curl/8.5.0", "Go-http-client/1.1", "python-requests/2.31.0",
                  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
                  "kube-probe/1.28");
    my @months = qw(Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec);
    my $time = 1797465600; my $stamp = ""; my $written = 0; my $rid = 0;
    open(my $out, ">", "/dev/stdout") or die; binmode $out;
    while ($written < $bytes) {
      if ($rid % 64 == 0) {
        $time += 1; my @t = gmtime($time);
        $stamp = sprintf("%02d/%s/%04d:%02d:%02d:%02d +0000", $t[3], $months[$t[4]], $t[5] + 1900, $t[2], $t[1], $t[0]);
      }
      my $path = ""; $path .= "/" . $words[int(rand(@words))] for 1 .. 1 + int(rand(5));
      my $query = "?rid=$rid";
      $query .= "&" . $words[int(rand(@words))] . "=" . join("", map { chr(97 + int(rand(26))) } 1 .. 1 + int(rand(24)))
        for 1 .. int(rand(4));
      my $ip = join(".", 10, int(rand(256)), int(rand(256)), 1 + int(rand(254)));
      my $user = rand() < 0.2 ? "user" . int(rand(5000)) : "-";
      my $status = $statuses[int(rand(@statuses))];
      my $size = $status == 304 || $status == 204 ? "-" : int(rand(200000));
      my $referer = rand() < 0.4 ? "-" : "https://shop.example.com" . "/" . $words[int(rand(@words))];
      my $line = "$ip - $user [$stamp] \"$methods[int(rand(@methods))] $path$query HTTP/1.1\" $status $size \"$referer\" \"$agents[int(rand(@agents))]\"\n";
      print $out $line; $written += length($line); ++$rid;
    }' "$SEED" "$(( SIZE_MB * 1024 * 1024 ))" >"$INPUT"
fi
INPUT_BYTES="$(stat -c %s "$INPUT")"
LINES="$(wc -l <"$INPUT")"
LAST_RID="$(tail -n 1 "$INPUT" | sed -n 's/.*[?&]rid=\([0-9]*\).*/\1/p')"
echo "input: $INPUT_BYTES bytes, $LINES lines (seed $SEED)"

# One road: a fresh agent and service; the log appears whole (a hard link) once the
# pipeline runs, so the new file is read from its start. The file is touched first:
# the agent leaves a file found with an old modification time until it changes.
run_road() { # name, processors JSON, flusher JSON, "zaq" or "file", idle seconds, road_parts arguments...
  local name="$1" processors="$2" flusher="$3" sink="$4" idle="$5"
  shift 5
  local agent="$WORK/agent-$name"
  mkdir -p "$agent/sys/config/local" "$agent/elsewhere" "$agent/logs"
  cp "$AGENT_EXE" "$agent/quenlo"
  ( umask 077; cat >"$agent/quenlo_config.json" <<JSON
{"ferrow_sys_conf_dir": "$agent/sys", "default_access_key_id": "fake-access-key-id",
 "default_access_key": "fake-access-key-secret"}
JSON
  )
  cat >"$agent/sys/config/local/access.json" <<JSON
{"inputs": [{"Type": "input_file", "FilePaths": ["$agent/logs/*.log"]}],
 $processors
 "flushers": [$flusher]}
JSON
  local zaq=""
  # A road's earlier run (another agent, another round) left its service's files.
  rm -f "$WORK/zaq-$name.json" "$WORK/zaq-$name.out"
  if [ "$sink" = zaq ]; then
    "${SERVICE_PIN[@]}" "$BUILD_DIR/test/support/fake_zaq_service" --count-only --cert "$QUENLO_TEST_CERT_FILE" \
      --key "$QUENLO_TEST_KEY_FILE" --status "$WORK/zaq-$name.json" --bodies "$WORK/bodies-$name" \
      >"$WORK/zaq-$name.out" 2>&1 &
    zaq=$!; PIDS+=("$zaq")
    wait_for 'grep -q "listening" "$WORK/zaq-$name.out"' 30
  fi
  (cd "$agent/elsewhere" && exec "${AGENT_PIN[@]}" ${AGENT_WRAPPER:-} "$agent/quenlo" --ferrow_mode=true >"$agent/output.txt" 2>&1) &
  local wrapper=$!; PIDS+=("$wrapper")
  wait_for 'grep -q "pipeline start:succeeded" "$agent/harvane.LOG" 2>/dev/null' 60
  local quenlo
  quenlo="$(agent_pid "$wrapper" "$agent/quenlo")"

  local start_ticks start_sys zaq_start start_ns
  start_ticks="$(ticks "$quenlo")"; start_sys="$(systicks "$quenlo")"
  zaq_start="$( [ -n "$zaq" ] && ticks "$zaq" || echo 0)"
  start_ns="$(date +%s%N)"
  touch "$INPUT"
  ln "$INPUT" "$agent/logs/access.log"
  if [ "$sink" = zaq ]; then
    wait_for '[ "$(field "$WORK/zaq-$name.json" logs)" -ge "$LINES" ] 2>/dev/null' 3600
  else
    # The newest output file ends with the last line once everything is written.
    wait_for 'tail -c 4096 "$agent/out.json" 2>/dev/null | grep -q "rid=$LAST_RID[ &]"' 3600
  fi
  local end_ticks end_sys end_ns zaq_end hwm
  end_ticks="$(ticks "$quenlo")"; end_sys="$(systicks "$quenlo")"; end_ns="$(date +%s%N)"
  zaq_end="$( [ -n "$zaq" ] && ticks "$zaq" || echo 0)"
  hwm="$(awk '/^VmHWM:/ { print $2 }' "/proc/$quenlo/status")"
  local threads switches
  threads="$(thread_cpu "$quenlo" 8)"; switches="$(thread_switches "$quenlo" 8)"
  local idle_ticks=0 idle_ns=1
  if [ "$idle" -gt 0 ]; then
    local i0 n0
    i0="$(ticks "$quenlo")"; n0="$(date +%s%N)"
    sleep "$idle"
    idle_ticks=$(( $(ticks "$quenlo") - i0 )); idle_ns=$(( $(date +%s%N) - n0 ))
  fi
  local delivered="$LINES"
  [ -n "$zaq" ] && delivered="$(field "$WORK/zaq-$name.json" logs)"
  awk -v label="$LABEL" -v name="$name" -v bytes="$INPUT_BYTES" -v lines="$delivered" -v t="$((end_ticks - start_ticks))" -v st="$((end_sys - start_sys))" -v hz="$HZ" \
      -v ns="$((end_ns - start_ns))" -v hwm="$hwm" -v zt="$((zaq_end - zaq_start))" -v idle="$idle" \
      -v it="$idle_ticks" -v ins="$idle_ns" 'BEGIN {
    cpu = t / hz; wall = ns / 1e9
    printf "%s%-6s %d lines, %.1f MB in %.1f s; agent CPU %.2f s (%.2f s system): %.0f MB per CPU-second; VmHWM %.1f MB\n", \
      label, name, lines, bytes / 1e6, wall, cpu, st / hz, (cpu > 0 ? bytes / 1e6 / cpu : 0), hwm / 1024
    if ((zt / hz) > (0.9 * wall)) printf "       fake_zaq_service used %.0f%% of a core: it was the bottleneck\n", 100 * zt / hz / wall
    if (idle > 0) printf "       idle %d s with the pipeline loaded: %.3f %% of a core\n", idle, 100 * (it / hz) / (ins / 1e9)
  }'
  echo "       agent threads (CPU s since its start, in the kernel): $threads"
  echo "       their switches since its start (slept/preempted): $switches"
  if [ -n "$zaq" ]; then
    echo "       service totals: $(cat "$WORK/zaq-$name.json")"
  fi
  kill -TERM "$quenlo"; wait "$wrapper" 2>/dev/null || true
  if [ -n "$zaq" ]; then
    kill -TERM "$zaq"; wait "$zaq" 2>/dev/null || true
    # The parts on the bodies the service recorded, set against the agent's CPU.
    local measured parts carrying
    measured="$("${AGENT_PIN[@]}" "$BUILD_DIR/bench/end_to_end/road_parts" --bodies "$WORK/bodies-$name" --input "$INPUT" \
                  --cert "$QUENLO_TEST_CERT_FILE" --key "$QUENLO_TEST_KEY_FILE" "${PEER_PIN[@]}" "$@")"
    parts="$(sed -n 1p <<<"$measured")"; carrying="$(sed -n 2p <<<"$measured")"
    echo "       $parts"
    echo "       $carrying"
    awk -v name="$LABEL$name" -v t="$((end_ticks - start_ticks))" -v hz="$HZ" -v bytes="$INPUT_BYTES" -v parts="$parts" \
        -v carrying="$carrying" 'BEGIN {
      n = split(parts, f, " "); sum = f[n - 1]; cpu = t / hz
      m = split(carrying, g, " "); whole = g[m - 1]
      printf "       %s: agent CPU / parts = %.2f; the parts alone %.0f MB per CPU-second\n", name, cpu / sum, bytes / 1e6 / sum
      printf "       %s: agent CPU / (parts and carrying) = %.2f; above them %.3f s\n", name, cpu / whole, cpu - whole
    }'
    rm -f "$WORK/bodies-$name"
  fi
  rm -rf "$agent"
}

ZAQ_LZ4='{"Type": "flusher_zaq", "Project": "proj", "Logstore": "access", "Endpoint": "zaq.test", "CompressType": "lz4"}'
ZAQ_ZSTD='{"Type": "flusher_zaq", "Project": "proj", "Logstore": "access", "Endpoint": "zaq.test", "CompressType": "zstd"}'
REGEX="\"processors\": [{\"Type\": \"processor_parse_regex_native\", \"SourceKey\": \"content\", \"Regex\": \"$ACCESS_REGEX\", \"Keys\": $ACCESS_KEYS}],"
LABELS=(A B C D E F G H)
for round in $(seq 1 "$ROUNDS"); do
  for road in $ROADS; do
    for i in "${!AGENTS[@]}"; do
      AGENT_EXE="${AGENTS[$i]}"
      LABEL="$( [ "${#AGENTS[@]}" -gt 1 ] && echo "${LABELS[$i]} " || true)"
      case "$road" in
        lines) run_road lines "" "$ZAQ_LZ4" zaq 0 ;;
        regex) run_road regex "$REGEX" "$ZAQ_LZ4" zaq "$IDLE_SECONDS" --regex "$ACCESS_PATTERN" ;;
        zstd) run_road zstd "" "$ZAQ_ZSTD" zaq 0 --zstd-level 1 ;;
        file) run_road file "" "{\"Type\": \"flusher_file\", \"FilePath\": \"$WORK/agent-file/out.json\"}" file 0 ;;
        *) echo "unknown road $road" >&2; exit 2 ;;
      esac
    done
  done
done
echo "aims: agent CPU / parts: lines <= 1.4, regex <= 1.3, zstd <= 1.3; file >= 60 MB per CPU-second;" \
  "every road <= 50 MB VmHWM; idle < 0.1 % of a core"
