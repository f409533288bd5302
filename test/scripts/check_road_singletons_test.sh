#!/usr/bin/env bash
# The road-singleton check on a tree of one plug-in file and one application file, one
# case a row: what the allow-list covers passes, a call it does not cover and a line it
# no longer needs fail and are named.
# Usage: check_road_singletons_test.sh <path of check_road_singletons.py>
set -euo pipefail
checker="$1"
# shellcheck source=expect.sh
source "$(dirname "$0")/expect.sh"

# name | expected (pass or a text the report must hold) | text of plugin/Flusher.cpp |
# text of application/Application.cpp | allow-list
cases=(
  "no call|pass|int x;||"
  "a listed call|pass|q = SenderQueueManager::GetInstance();||plugin/Flusher.cpp: SenderQueueManager 1: why"
  "a call beyond the list|src/plugin/Flusher.cpp:1: SenderQueueManager::GetInstance() called 1 times, 0 allowed|q = SenderQueueManager::GetInstance();||"
  "a second call of a listed class|called 2 times, 1 allowed|a = QueueKeyManager::GetInstance(); b = QueueKeyManager::GetInstance();||plugin/Flusher.cpp: QueueKeyManager 1: why"
  "a line above what the file calls|fewer than the 2 listed|q = SenderQueueManager::GetInstance();||plugin/Flusher.cpp: SenderQueueManager 2: why"
  "a call of the application, the owner|pass||r = SendingRoad::GetInstance();|"
  "the entry point's definition|pass|HttpSink* HttpSink::GetInstance() {||"
  "a call in a comment|pass|// ProcessorRunner::GetInstance() was asked here||"
  "a class that is no road's|pass|a = AlarmManager::GetInstance();||"
  "a line without a reason|expected '<file>: <Class> <count>: <reason>'|||plugin/Flusher.cpp: SenderQueueManager 1"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected plugin_text application_text allow <<<"$entry"
  tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/src/plugin" "$tree/src/application"
  printf '%s\n' "$plugin_text" >"$tree/src/plugin/Flusher.cpp"
  printf '%s\n' "$application_text" >"$tree/src/application/Application.cpp"
  printf '%s\n' "$allow" >"$tree/allow.txt"
  status=0
  report="$(python3 "$checker" "$tree/src" "$tree/allow.txt" 2>&1)" || status=$?
  expect "$name" "$expected" "$status" "$report"
done
finish "${#cases[@]}"
