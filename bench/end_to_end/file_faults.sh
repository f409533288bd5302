#!/usr/bin/env bash
# A campaign of faults against the file road: file_fault_run (test/end_to_end) runs one
# scenario in an isolated network of its own (a writer at 20 000 lines a second into a
# rotated app.log, the agent killed, the service down, the agent stopped during the
# outage) and prints one JSON line; this script runs every scenario in both modes
# (default and exactly-once), RUNS times each (seeds from FIRST_SEED), JOBS at a time, each
# run in a directory of its own under TMPDIR that is removed afterwards. The JSON lines
# go to RESULTS as each run ends, so that a campaign cut short keeps what it measured; at
# the end one table per scenario and mode. Losses are explained by a
# kill (read before the checkpoint the restart used, unsent at the kill), by the writer
# deleting a rotated file, by a file created and renamed away while the agent was
# stopped ("unseen"), or by copytruncate's own window; "outside suffix" counts lost
# lines that do not end their generation (a truncation loses only an unread end). The
# "strict" columns judge the same losses stricter: a checkpoint entry explains only the
# content whose head it signed, and a line a checkpoint showed as read is not excused by
# a deletion ("read then deleted"); "expl. skipped" counts lines a kill explains that lie
# before a line its life delivered by more than the agent can hold, which were skipped.
#
# Scenarios: kill8, kill2-keep5, kill2-keep150, outage120, outage120-kills, outage600,
# outage600-kills, sigterm-outage, copytruncate; and those of road_scenario_flags: freeze60
# (the agent frozen with SIGSTOP for 60 s while the file is renamed every 5 s, every file
# kept), deleted-outage (the file deleted unread during a 300-s outage, the deleted file's
# reader kept at most 60 s by the old rule), frozen-outage (the service takes requests and
# answers none for 300 s while the file is renamed every 20 s and the writer keeps 2 rotated
# files, so files are deleted unread; the same 60-s rule); and those of exactly-once's own faults
# (eo_scenario_flags): inode-reuse (rename every 2 s, one rotated file kept, SIGKILL every 2
# s, the service answering 2.5 s after it recorded a request, on a small ext4 of its own
# where each new app.log takes the inode of the file deleted just before, whose last ranges
# are then still in flight), config-other and config-other-stalled (another pipeline added,
# then changed, every 10 s; the service healthy, or stalled 3 s either side of each change),
# config-own and config-own-stalled (the collecting pipeline's own configuration edited the
# same way), state-full (a kill at 20 s while the file system of the agent's state is full,
# room again at 50 s, and another kill at 80 s), state-full-running (the same file system
# filled at 20 s under the running agent, a kill at 40 s while it is full, room again at
# 50 s, another kill at 80 s), state-full-live (the same without the kill at 40 s: the
# agent writes on to its database once there is room), kill2-keep5-slow (kill2-keep5 with the
# service answering each request 1 s after it recorded it: a kill leaves ranges the service
# has and the agent has not seen committed); and those of short lives and a slow service
# (life_scenario_flags), where the agent batches as it does by default (batches of 3 s) and
# the service either works through 1.2 times the writer's lines a second, one request after
# another (-tight: its answers wait for the backlog) or answers every request 1 s late
# (-late; copies it drops by their sequence id too), both recording each request as it
# arrives: kill2-keep5-tight/-late (rename every
# 2 s, 5 rotated files kept, SIGKILL every 2 s), kill07-keep5-tight/-late (the same with a
# SIGKILL every 0.7 s), rate1000-kill2-tight/-late (kill2-keep5 at 1 000 lines a second),
# state-full-rotating (the agent's whole state, checkpoint file and database, on a 40 MiB
# file system filled from 15 s to 40 s while the file is renamed every 2 s and the agent
# killed every 8 s: files are made and renamed while it is full), state-small (the same
# state on a 2 MiB file system, never filled by anyone but the agent), descriptors-300 (300
# files written at once, 20 000 lines a second between them, the agent under ulimit -n
# 256 and killed every 8 s); and those of a slowly growing file cut by copy and truncate
# (ct_scenario_flags):
# copytruncate-slow-under and copytruncate-slow-over (1 KiB lines at 30 and 34 a second,
# just under and just over the 32 KiB a second below which a file counts as slow, a copy
# and truncate every 3 s, 10 of them, no kill), copytruncate-busy-under and
# copytruncate-busy-over (the 30 lines a second beside 98 and 100 other files of 10 lines a
# second each: 99 and 101 files read at once, just under and just over
# quiet_time_busy_files, 100). For these the table gives what each truncation lost before
# its own window (the lines written between the copy's end and the truncation: lost by the
# method), and that as the writer's time ("lag"): the agent's delay at a truncation.
#
# SERVICES runs every scenario again against other services, each row named
# scenario@service: "tight" (1.2 times the writer's lines a second, one request after
# another) and "late" (every answer 1 s late, copies' too); "as-is" is the scenario's own.
#
# Usage: bench/end_to_end/file_faults.sh [build-dir]
# Environment: QUENLO_AGENT_BINARY (another build of the agent to run), RUNS (10),
#   SERVICES ("as-is"),
#   FIRST_SEED (1: the seeds are FIRST_SEED..FIRST_SEED+RUNS-1, so a campaign can be run in
#   parts), JOBS (4), SCENARIOS (all), MODES ("default exactly-once"), SECONDS_SCALE (1: the
#   times of writing, outages and SIGTERM are multiplied by it;
#   0.15 makes a run of 200 s one of 30 s), QUIET_SECONDS (60: the wait after writing
#   ends when nothing arrives), RESULTS (file_faults.jsonl in the working directory),
#   KEEP_UNSETTLED (a directory: the agent's files and log of every run that did not
#   settle, left unexplained lines or failed are kept there under the run's name).
set -euo pipefail

BUILD_DIR="$(cd "${1:-build}" && pwd)"
RUN="$BUILD_DIR/test/end_to_end/file_fault_run"
RUNS="${RUNS:-10}"
FIRST_SEED="${FIRST_SEED:-1}"
JOBS="${JOBS:-4}"
EO_SCENARIOS="inode-reuse config-other config-other-stalled config-own config-own-stalled state-full state-full-running state-full-live kill2-keep5-slow"
LIFE_SCENARIOS="kill2-keep5-tight kill2-keep5-late kill07-keep5-tight kill07-keep5-late rate1000-kill2-tight rate1000-kill2-late state-full-rotating state-small descriptors-300"
CT_SCENARIOS="copytruncate-slow-under copytruncate-slow-over copytruncate-busy-under copytruncate-busy-over"
SCENARIOS="${SCENARIOS:-kill8 kill2-keep5 kill2-keep150 outage120 outage120-kills outage600 outage600-kills sigterm-outage copytruncate freeze60 deleted-outage frozen-outage $EO_SCENARIOS $LIFE_SCENARIOS $CT_SCENARIOS}"
SERVICES="${SERVICES:-as-is}"
MODES="${MODES:-default exactly-once}"
SCALE="${SECONDS_SCALE:-1}"
QUIET_SECONDS="${QUIET_SECONDS:-60}"
KEEP_UNSETTLED="${KEEP_UNSETTLED:-}"
RESULTS="${RESULTS:-$PWD/file_faults.jsonl}"
[ -z "$KEEP_UNSETTLED" ] || { mkdir -p "$KEEP_UNSETTLED" && KEEP_UNSETTLED="$(cd "$KEEP_UNSETTLED" && pwd)"; }
[ -x "$RUN" ] || { echo "no $RUN: build the file_fault_run target" >&2; exit 2; }

scaled() { awk -v s="$1" -v k="$SCALE" 'BEGIN { printf "%g", s * k }'; }

# The flags of the scenarios of the road's own faults, times scaled; false for another name.
road_scenario_flags() {
  case "$1" in
    # Files created and renamed while the agent cannot handle their events.
    freeze60) echo "--write_seconds=$(scaled 150) --rotation=rename --rotate_every=5 --keep=100 --freeze_at=$(scaled 30) --freeze_for=$(scaled 60)" ;;
    # A deleted file's unread rest outlives the interval after which its reader used to
    # be dropped (logreader_filedeleted_remove_interval, 900 s by default, 60 s here).
    deleted-outage) echo "--write_seconds=$(scaled 40) --rotation=none --delete_at_end --outage_from=$(scaled 5) --outage_for=$(scaled 300) --agent_settings=logreader_filedeleted_remove_interval=60" ;;
    # Rotated files deleted unread while a frozen service holds every request unanswered.
    frozen-outage) echo "--write_seconds=$(scaled 120) --rotation=rename --rotate_every=20 --keep=2 --outage_from=$(scaled 20) --outage_for=$(scaled 300) --outage_frozen --agent_settings=logreader_filedeleted_remove_interval=60" ;;
    *) return 1 ;;
  esac
}

# The flags of the scenarios of exactly-once's own faults, times scaled.
eo_scenario_flags() {
  case "$1" in
    inode-reuse) echo "--write_seconds=$(scaled 120) --rotation=rename --rotate_every=2 --keep=1 --kill_every=2 --kill_jitter=30 --answer_delay_ms=2500 --logs_fs=ext4" ;;
    config-other) echo "--write_seconds=$(scaled 100) --rotation=rename --rotate_every=5 --keep=40 --config_change_every=$(scaled 10)" ;;
    config-other-stalled) echo "$(eo_scenario_flags config-other) --stall_around_change=$(scaled 3)" ;;
    config-own) echo "$(eo_scenario_flags config-other) --config_change=own" ;;
    config-own-stalled) echo "$(eo_scenario_flags config-own) --stall_around_change=$(scaled 3)" ;;
    state-full) echo "--write_seconds=$(scaled 120) --rotation=rename --rotate_every=5 --keep=40 --state_full_at=$(scaled 20) --state_full_for=$(scaled 30) --kill_at=$(scaled 80)" ;;
    state-full-running) echo "--write_seconds=$(scaled 120) --rotation=rename --rotate_every=5 --keep=40 --state_full_at=$(scaled 20) --state_full_for=$(scaled 30) --state_full_kill=false --kill_at=$(scaled 40),$(scaled 80)" ;;
    state-full-live) echo "--write_seconds=$(scaled 120) --rotation=rename --rotate_every=5 --keep=40 --state_full_at=$(scaled 20) --state_full_for=$(scaled 30) --state_full_kill=false --kill_at=$(scaled 80)" ;;
    kill2-keep5-slow) echo "$(scenario_flags kill2-keep5) --answer_delay_ms=1000" ;;
    *) return 1 ;;
  esac
}

# The service a row names: 1.2 times the writer's lines a second, or every answer 1 s late.
TIGHT="--capacity=1.2"
LATE="--answer_latency_ms=1000"

# The flags of the scenarios of short lives, times scaled.
life_scenario_flags() {
  local kill2="--rotation=rename --rotate_every=2 --keep=5 --kill_every=2 --kill_jitter=30 --default_batching"
  local kill07="--rotation=rename --rotate_every=2 --keep=5 --kill_every=0.7 --kill_jitter=30 --default_batching"
  case "$1" in
    kill2-keep5-tight) echo "--write_seconds=$(scaled 200) $kill2 $TIGHT" ;;
    kill2-keep5-late) echo "--write_seconds=$(scaled 200) $kill2 $LATE" ;;
    kill07-keep5-tight) echo "--write_seconds=$(scaled 60) $kill07 $TIGHT" ;;
    kill07-keep5-late) echo "--write_seconds=$(scaled 60) $kill07 $LATE" ;;
    rate1000-kill2-tight) echo "--write_seconds=$(scaled 60) --rate=1000 $kill2 $TIGHT" ;;
    rate1000-kill2-late) echo "--write_seconds=$(scaled 60) --rate=1000 $kill2 $LATE" ;;
    state-full-rotating) echo "--write_seconds=$(scaled 60) --rotation=rename --rotate_every=2 --keep=40 --kill_every=8 --kill_jitter=30 --default_batching --state_fs --state_fs_size=40m --state_full_at=$(scaled 15) --state_full_for=$(scaled 25) --state_full_kill=false" ;;
    descriptors-300) echo "--write_seconds=$(scaled 60) --files=300 --rotation=none --kill_every=8 --kill_jitter=30 --default_batching --descriptor_limit=256" ;;
    state-small) echo "--write_seconds=$(scaled 60) --rotation=rename --rotate_every=2 --keep=40 --kill_every=8 --kill_jitter=30 --default_batching --state_fs --state_fs_size=2m" ;;
    *) return 1 ;;
  esac
}

# The flags of the scenarios of a slowly growing file cut by copy and truncate, times scaled.
ct_scenario_flags() {
  local slow="--write_seconds=$(scaled 33) --padding=1000 --rotation=copytruncate --rotate_every=3 --keep=40"
  case "$1" in
    copytruncate-slow-under) echo "$slow --rate=30" ;;
    copytruncate-slow-over) echo "$slow --rate=34" ;;
    copytruncate-busy-under) echo "$slow --rate=30 --busy_files=98" ;;
    copytruncate-busy-over) echo "$slow --rate=30 --busy_files=100" ;;
    *) return 1 ;;
  esac
}

# The flags a service of SERVICES adds.
service_flags() {
  case "$1" in
    as-is) echo "" ;;
    tight) echo "$TIGHT" ;;
    late) echo "$LATE" ;;
    *) echo "unknown service $1" >&2; return 1 ;;
  esac
}

# The flags of a scenario, times scaled.
scenario_flags() {
  local kills8="--kill_every=8 --kill_jitter=30"
  case "$1" in
    kill8) echo "--write_seconds=$(scaled 200) --rotation=rename --rotate_every=5 --keep=40 $kills8" ;;
    kill2-keep5) echo "--write_seconds=$(scaled 220) --rotation=rename --rotate_every=2 --keep=5 --kill_every=2 --kill_jitter=30" ;;
    kill2-keep150) echo "--write_seconds=$(scaled 220) --rotation=rename --rotate_every=2 --keep=150 --kill_every=2 --kill_jitter=30" ;;
    outage120) echo "--write_seconds=$(scaled 200) --rotation=rename --rotate_every=5 --keep=60 --outage_from=$(scaled 30) --outage_for=$(scaled 120)" ;;
    outage120-kills) echo "$(scenario_flags outage120) $kills8" ;;
    outage600) echo "--write_seconds=$(scaled 660) --rotation=rename --rotate_every=5 --keep=200 --outage_from=$(scaled 30) --outage_for=$(scaled 600)" ;;
    outage600-kills) echo "$(scenario_flags outage600) $kills8" ;;
    sigterm-outage) echo "$(scenario_flags outage120) --sigterm_at=$(scaled 90) --restart_at=$(scaled 150)" ;;
    copytruncate) echo "--write_seconds=$(scaled 200) --rotation=copytruncate --rotate_every=5 --keep=40 $kills8" ;;
    *) road_scenario_flags "$1" || eo_scenario_flags "$1" || life_scenario_flags "$1" || ct_scenario_flags "$1" \
         || { echo "unknown scenario $1" >&2; return 1; } ;;
  esac
}

OUT="$(mktemp -d "${TMPDIR:-/tmp}/file_faults.XXXXXX")"
trap 'rm -rf "$OUT"' EXIT

run_one() { # scenario, mode, seed, service
  local row="$1" name dir keep=()
  [ "$4" = as-is ] || row="$1@$4"
  name="$row-$2-$3"
  dir="$(mktemp -d "${TMPDIR:-/tmp}/file_fault_run.XXXXXX")"
  [ -z "$KEEP_UNSETTLED" ] || keep=(--keep_dir="$KEEP_UNSETTLED/$name")
  # shellcheck disable=SC2046 # the flags are words
  if TMPDIR="$dir" "$RUN" --scenario="$row" --mode="$2" --seed="$3" --quiet_for="$QUIET_SECONDS" \
      $(scenario_flags "$1") $(service_flags "$4") "${keep[@]}" >"$OUT/$name.json" 2>"$OUT/$name.err"; then
    # A run that settled with every loss explained (copytruncate: within the unread ends)
    # needs no log.
    if [ -n "$KEEP_UNSETTLED" ] && grep -q '"settled_all":true' "$OUT/$name.json" \
        && grep -q '"strict_unexplained_outside_suffix":0,' "$OUT/$name.json" \
        && { [ "${1#copytruncate}" != "$1" ] || grep -q '"strict_unexplained":0,' "$OUT/$name.json"; }; then
      rm -rf "${KEEP_UNSETTLED:?}/$name"
    fi
    flock "$RESULTS" cat "$OUT/$name.json" >>"$RESULTS"
    echo "done $name: $(grep -o '"kills":[0-9]*\|"lost":[0-9]*\|"lost_before_truncation_windows":[1-9][0-9]*\|"unexplained":[0-9]*\|"strict_unexplained":[0-9]*\|"explained_skipped":[0-9]*\|"doubled":[0-9]*\|"inode_reuses":[1-9][0-9]*\|"config_changes":[1-9][0-9]*' \
      "$OUT/$name.json" | tr '\n' ' ')" >&2
  else
    echo "FAILED $name; its last output:" >&2
    tail -n 20 "$OUT/$name.err" >&2
    rm -f "$OUT/$name.json"
  fi
  rm -rf "$dir"
}

: >"$RESULTS"
for scenario in $SCENARIOS; do scenario_flags "$scenario" >/dev/null; done
for service in $SERVICES; do service_flags "$service" >/dev/null; done
# Seed by seed, so that the modes of one seed run side by side on the same load.
for scenario in $SCENARIOS; do
  for service in $SERVICES; do
    for seed in $(seq "$FIRST_SEED" $((FIRST_SEED + RUNS - 1))); do
      for mode in $MODES; do
        while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
        run_one "$scenario" "$mode" "$seed" "$service" &
      done
    done
  done
done
wait
echo "results: $RESULTS ($(wc -l <"$RESULTS") runs)"

python3 - "$RESULTS" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
groups = {}
for run in runs:
    groups.setdefault((run["scenario"], run["mode"]), []).append(run)
def med(values):
    return int(statistics.median(values)) if values else 0
columns = ["runs", "kills", "written", "lost min/med/max", "unexplained med/max", "doubled min/med/max",
           "fake dups med", "deleted med", "unseen med", "ct method med", "outside suffix max", "unexpl. outside suffix max",
           "strict expl. med", "strict deleted med", "read then deleted max", "strict unexpl. med/max",
           "strict outside suffix max", "expl. skipped max", "misapplied entries med",
           "unsettled", "sigterm ok", "HWM MiB max", "CPU s med",
           "uncommitted/start med/max", "copies/life med/max", "requests med", "truncations med",
           "lost before windows min/med/max", "max of a truncation", "lag ms mean med / max",
           "files never read max"]
for (scenario, mode), group in sorted(groups.items()):
    get = lambda key: [run[key] for run in group]
    lost = get("lost")
    before = [run.get("lost_before_truncation_windows", 0) for run in group]
    sigterm = [run["sigterm_ok"] for run in group if run["sigterm_ok"] is not None]
    row = [len(group), med(get("kills")), med(get("written")),
           "%d/%d/%d" % (min(lost), med(lost), max(lost)),
           "%d/%d" % (med(get("unexplained")), max(get("unexplained"))),
           "%d/%d/%d" % (min(get("doubled")), med(get("doubled")), max(get("doubled"))), med(get("fake_duplicates")), med(get("lost_deleted")), med(get("lost_unseen")),
           med(get("lost_copytruncate_method")), max(get("lost_outside_suffix")),
           max(get("unexplained_outside_suffix")),
           med(get("strict_lost_explained")), med(get("strict_lost_deleted")), max(get("lost_read_then_deleted")),
           "%d/%d" % (med(get("strict_unexplained")), max(get("strict_unexplained"))),
           max(get("strict_unexplained_outside_suffix")), max(get("explained_skipped")),
           med(get("entries_misapplied_by_inode")),
           sum(1 for run in group if not run["settled_all"]),
           "%d/%d" % (sum(sigterm), len(sigterm)) if sigterm else "-",
           "%.0f" % (max(get("agent_hwm_kib")) / 1024), "%.1f" % statistics.median(get("agent_cpu_seconds")),
           "%d/%d" % (med([run.get("uncommitted_median", 0) for run in group]),
                      max(run.get("uncommitted_max", 0) for run in group)),
           "%d/%d" % (med([run.get("duplicates_median", 0) for run in group]),
                      max(run.get("duplicates_max", 0) for run in group)),
           med(get("requests")), med([run.get("truncations", 0) for run in group]),
           "%d/%d/%d" % (min(before), med(before), max(before)),
           max(run.get("lost_before_truncation_window_max", 0) for run in group),
           "%.0f / %.0f" % (statistics.median([run.get("truncation_lag_mean_ms", 0) for run in group]),
                            max(run.get("truncation_lag_max_ms", 0) for run in group)),
           max(run.get("files_never_read", 0) for run in group)]
    print("\n%s, %s mode" % (scenario, mode))
    for name, value in zip(columns, row):
        print("  %-28s %s" % (name, value))
PY
