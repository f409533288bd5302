#!/usr/bin/env bash
# The source-map check on a README of a few rows and a floors file of three folders, one
# case a row: a map as the floors passes; a folder missing, one on the wrong floor, one
# the floors do not know and rows out of order fail and are named.
# Usage: check_source_map_test.sh <path of check_source_map.py>
set -euo pipefail
checker="$1"
# shellcheck source=expect.sh
source "$(dirname "$0")/expect.sh"

printf '%s\n' "# <floor> <folder> <why>" "0 logger  the log" "1 common  the toolbox" "1 common/host  the host" >"$work/layers.txt"
# name | expected (pass or a text the report must hold) | the map's rows, ';' between rows
cases=(
  "every folder on its floor|pass|0 logger;1 common;1 common/host"
  "a sub-folder left out|\`common/host\` (floor 1 in|0 logger;1 common"
  "a folder on the wrong floor|is on floor 0 in the map, on floor 1|0 logger;0 common;1 common/host"
  "a folder with no floor|\`plugin\` has no floor|0 logger;1 common;1 common/host;2 plugin"
  "rows out of order|comes after floor 1|1 common;0 logger;1 common/host"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected rows <<<"$entry"
  {
    printf '%s\n' "# x" "## Source map" "" "| floor | folder | role |" "|---|---|---|"
    IFS=';' read -ra each <<<"$rows"
    for row in "${each[@]}"; do
      printf '| %s | `%s` | role |\n' "${row%% *}" "${row#* }"
    done
    printf '%s\n' "" "## CI" "| 9 | \`ci\` | not a row of the map |"
  } >"$work/README.md"
  status=0
  report="$(python3 "$checker" "$work/README.md" "$work/layers.txt" 2>&1)" || status=$?
  expect "$name" "$expected" "$status" "$report"
done
finish "${#cases[@]}"
