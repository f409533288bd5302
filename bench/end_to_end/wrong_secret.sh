#!/usr/bin/env bash
# A wrong access key secret, then the right one: inside an isolated network,
# fake_zaq_service (which knows the right key) and quenlo configured with the right key
# id and a wrong secret, tailing one file that a steady writer fills with numbered lines
# for WRONG_SECONDS. The service refuses every request ("SignatureNotMatch"). Then the
# operator's mend: SIGTERM, the right secret in the agent configuration, a new start.
# The script waits until every line written has arrived (or WAIT_SECONDS passed without
# one arriving), stops the service and reads what it recorded: lines written, accepted
# (distinct lines at the service), lost and doubled, the lost numbers as ranges, and
# what the first agent logged about the refusals.
#
# Usage: bench/end_to_end/wrong_secret.sh [build-dir]
# Environment: WRONG_SECONDS (300), RATE (20 lines a second), WAIT_SECONDS (180),
#   BUFFER_KEY (64 hexadecimal digits: the agent's file_encryption_key, which turns the
#   disk buffer on; empty by default, as the agent's own default), KEEP (a directory: the
#   agents' directories and the service's output are copied there).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="$(cd "${1:-build}" && pwd)"
if [ -z "${QUENLO_WRONG_SECRET_INSIDE:-}" ]; then
  export QUENLO_WRONG_SECRET_INSIDE=1
  exec "$BUILD_DIR/test/support/isolated_run" --host proj.zaq.test -- "$0" "$BUILD_DIR"
fi

WRONG_SECONDS="${WRONG_SECONDS:-300}"
RATE="${RATE:-20}"
WAIT_SECONDS="${WAIT_SECONDS:-180}"
BUFFER_KEY="${BUFFER_KEY:-}"
KEEP="${KEEP:-}"
KEY_ID="fake-access-key-id"
RIGHT_SECRET="fake-access-key-secret"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$KEEP" ]; then mkdir -p "$KEEP" && cp -a "$WORK/." "$KEEP/"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

field() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" "$1" 2>/dev/null; }
wait_for() { # condition text, seconds
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2; return 1
}

AGENT="$WORK/agent"
mkdir -p "$AGENT/sys/config/local" "$AGENT/elsewhere" "$AGENT/logs"
cp "$BUILD_DIR/src/ferrow/quenlo" "$AGENT/quenlo"
write_agent_config() { # secret
  local buffer=""
  [ -z "$BUFFER_KEY" ] || buffer=", \"file_encryption_key\": \"$BUFFER_KEY\""
  ( umask 077; cat >"$AGENT/quenlo_config.json" <<JSON
{"ferrow_sys_conf_dir": "$AGENT/sys", "default_access_key_id": "$KEY_ID",
 "default_access_key": "$1"$buffer}
JSON
  )
}
cat >"$AGENT/sys/config/local/app.json" <<JSON
{"inputs": [{"Type": "input_file", "FilePaths": ["$AGENT/logs/*.log"]}],
 "flushers": [{"Type": "flusher_zaq", "Project": "proj", "Logstore": "app", "Endpoint": "zaq.test",
               "CompressType": "lz4"}]}
JSON

"$BUILD_DIR/test/support/fake_zaq_service" --count-only --cert "$QUENLO_TEST_CERT_FILE" \
  --key "$QUENLO_TEST_KEY_FILE" --access-key-id "$KEY_ID" --access-key "$RIGHT_SECRET" \
  --status "$WORK/zaq.json" --bodies "$WORK/bodies" >"$WORK/zaq.out" 2>&1 &
ZAQ=$!; PIDS+=("$ZAQ")
wait_for 'grep -q "listening" "$WORK/zaq.out"' 30

start_agent() { # run number
  (cd "$AGENT/elsewhere" && exec "$AGENT/quenlo" --ferrow_mode=true >"$AGENT/output-$1.txt" 2>&1) &
  AGENT_PID=$!; PIDS+=("$AGENT_PID")
  wait_for 'grep -q "pipeline start:succeeded" "$AGENT/harvane.LOG" 2>/dev/null' 60
}

write_agent_config "wrong-$RIGHT_SECRET"
start_agent 1
echo "agent with a wrong secret started; writing $RATE lines a second for $WRONG_SECONDS s"
# The file appears once the pipeline runs, so it is read from its start.
python3 - "$AGENT/logs/app.log" "$RATE" "$WRONG_SECONDS" >"$WORK/written" <<'PY'
import sys, time
path, rate, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
total = int(rate * seconds)
start = time.monotonic()
with open(path, "a") as out:
    for number in range(total):
        delay = start + number / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        out.write("wrong-secret line %09d %s\n" % (number, "x" * 80))
        out.flush()
print(total)
PY
WRITTEN="$(cat "$WORK/written")"
BEFORE="$(cat "$WORK/zaq.json")"

kill -TERM "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
mv "$AGENT/harvane.LOG" "$WORK/first-agent.LOG"
write_agent_config "$RIGHT_SECRET"
start_agent 2
echo "restarted with the right secret; waiting for $WRITTEN lines"
# Until every line is in, or nothing arrived for WAIT_SECONDS.
last=-1; still=0
while :; do
  logs="$(field "$WORK/zaq.json" logs)"; logs="${logs:-0}"
  [ "$logs" -ge "$WRITTEN" ] && break
  if [ "$logs" = "$last" ]; then still=$((still + 1)); else still=0; last="$logs"; fi
  [ "$still" -ge "$WAIT_SECONDS" ] && { echo "nothing arrived for $WAIT_SECONDS s" >&2; break; }
  sleep 1
done
sleep 3 # a resend still on its way would show as doubled
kill -TERM "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true
kill -TERM "$ZAQ"; wait "$ZAQ" 2>/dev/null || true

python3 - "$WORK/bodies" "$WRITTEN" <<'PY'
import collections, re, struct, sys

def lz4_block(src, size):
    out = bytearray()
    i, n = 0, len(src)
    while i < n:
        token = src[i]; i += 1
        length = token >> 4
        if length == 15:
            while True:
                b = src[i]; i += 1; length += b
                if b != 255:
                    break
        out += src[i:i + length]; i += length
        if i >= n:
            break
        offset = src[i] | (src[i + 1] << 8); i += 2
        length = token & 15
        if length == 15:
            while True:
                b = src[i]; i += 1; length += b
                if b != 255:
                    break
        length += 4
        start = len(out) - offset
        if offset >= length:
            out += out[start:start + length]
        else:
            for k in range(length):
                out.append(out[start + k])
    if len(out) != size:
        raise ValueError("LZ4 body of %d bytes, %d expected" % (len(out), size))
    return bytes(out)

def fields(data):
    i = 0
    while i < len(data):
        key = 0; shift = 0
        while True:
            b = data[i]; i += 1; key |= (b & 0x7F) << shift; shift += 7
            if b < 0x80:
                break
        number, wire = key >> 3, key & 7
        if wire == 0:
            while data[i] & 0x80:
                i += 1
            i += 1
            yield number, None
        elif wire == 2:
            length = 0; shift = 0
            while True:
                b = data[i]; i += 1; length |= (b & 0x7F) << shift; shift += 7
                if b < 0x80:
                    break
            yield number, data[i:i + length]; i += length
        elif wire == 5:
            i += 4; yield number, None
        elif wire == 1:
            i += 8; yield number, None
        else:
            raise ValueError("wire type %d" % wire)

seen = collections.Counter()
pattern = re.compile(rb"^wrong-secret line (\d{9}) ")
with open(sys.argv[1], "rb") as bodies:
    data = bodies.read()
i = 0
while i < len(data):
    codec = data[i]; raw, size = struct.unpack_from("<QQ", data, i + 1); i += 17
    body = data[i:i + size]; i += size
    group = lz4_block(body, raw) if codec == 1 else body if codec == 0 else None
    if group is None:
        raise SystemExit("a Zstandard body: the script reads LZ4 and uncompressed ones")
    for number, log in fields(group):
        if number != 1:
            continue
        for lnumber, content in fields(log):
            if lnumber != 2:
                continue
            parts = dict(fields(content))
            match = pattern.match(parts.get(2, b""))
            if parts.get(1) == b"content" and match:
                seen[int(match.group(1))] += 1
written = int(sys.argv[2])
lost = [n for n in range(written) if seen[n] == 0]
ranges = []
for n in lost:
    if ranges and ranges[-1][1] == n - 1:
        ranges[-1][1] = n
    else:
        ranges.append([n, n])
print("lines written   %d" % written)
print("accepted        %d" % sum(1 for n in range(written) if seen[n] > 0))
print("lost            %d%s" % (len(lost), ("  (numbers " + ", ".join(
    "%d-%d" % (a, b) if a != b else "%d" % a for a, b in ranges[:10]) + (" ..." if len(ranges) > 10 else "") + ")")
    if lost else ""))
print("doubled         %d" % sum(count - 1 for count in seen.values() if count > 1))
PY
echo "service before the restart: $BEFORE"
echo "service at the end:         $(cat "$WORK/zaq.json")"
LOG="$WORK/first-agent.LOG"
echo "first agent: $(grep -c 'failed to send request:write unauthorized' "$LOG" || true) refused-key warnings," \
  "$(grep -c 'operation:discard data' "$LOG" || true) discard warnings," \
  "$(grep -c 'SignatureNotMatch' "$LOG" || true) lines naming SignatureNotMatch"
grep -h 'exit\|left\|discard' "$LOG" | grep -iv 'pipeline' | tail -n 5 | cut -c1-300 || true
