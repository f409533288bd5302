# Helpers of the end-to-end scripts that run the agent as a program of its own; sourced
# after BUILD_DIR is set.

# Runs the calling script again inside an isolated network where proj.zaq.test is the
# loopback address, unless it already runs there.
enter_isolated_network() { # build dir, the script's arguments...
  if [ -z "${QUENLO_ROAD_INSIDE:-}" ]; then
    export QUENLO_ROAD_INSIDE=1
    exec "$1/test/support/isolated_run" --host proj.zaq.test -- "$0" "${@:2}"
  fi
}

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; } # utime + stime
systicks() { awk '{ print $15 }' "/proc/$1/stat"; }
field() { sed -n "s/.*\"$2\":\([0-9a-z]*\).*/\1/p" "$1" 2>/dev/null; }
wait_for() { # condition text, seconds
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1" >&2; return 1
}

# The agent behind the wrapper's pid: the wrapper itself when it runs the agent in
# its own process (exec, valgrind), else the deepest descendant whose command line
# names the agent's executable (time, strace -f).
agent_pid() { # wrapper pid, executable
  local pid="$1" child found
  while :; do
    found=""
    for child in $(pgrep -P "$pid" 2>/dev/null); do
      if tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -qF -- "$2"; then found="$child"; break; fi
    done
    [ -z "$found" ] && break
    pid="$found"
  done
  echo "$pid"
}

# CPU seconds by thread name since the process's start (of them in the kernel), the
# busiest first, on one line.
thread_cpu() { # pid, how many threads at most
  local hz task
  hz="$(getconf CLK_TCK)"
  for task in /proc/"$1"/task/*; do
    awk -v hz="$hz" '{ sub(/^[^(]*\(/, ""); name = $0; sub(/\).*$/, "", name); sub(/^[^)]*\) /, "");
                       printf "%s %.2f %.2f\n", name, ($12 + $13) / hz, $13 / hz }' "$task/stat" 2>/dev/null
  done | awk '{ cpu[$1] += $2; sys[$1] += $3 }
              END { for (n in cpu) if (cpu[n] >= 0.01) printf "%s %.2f (%.2f)\n", n, cpu[n], sys[n] }' |
    sort -k2 -rn | head -"$2" | tr '\n' ',' | sed 's/,$//; s/,/, /g'
}

# Times each thread was switched out since the process's start, by thread name, the
# most first: voluntary (it slept: a wait for work, a lock, a read) and, after a slash,
# involuntary, on one line.
thread_switches() { # pid, how many threads at most
  local task
  for task in /proc/"$1"/task/*; do
    awk '/^Name:/ { name = $2 } /^voluntary_ctxt_switches:/ { v = $2 } /^nonvoluntary_ctxt_switches:/ { n = $2 }
         END { print name, v, n }' "$task/status" 2>/dev/null
  done | awk '{ v[$1] += $2; n[$1] += $3 } END { for (t in v) printf "%s %d/%d\n", t, v[t], n[t] }' |
    sort -k2 -rn | head -"$2" | tr '\n' ',' | sed 's/,$//; s/,/, /g'
}

# WORK: a directory of the run's own; at exit the processes in PIDS are stopped and it
# is removed.
make_work_dir() {
  WORK="$(mktemp -d)"
  PIDS=()
  trap remove_work_dir EXIT
}
remove_work_dir() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
