#!/usr/bin/env bash
# The unity-name check on a two-file library, one case a pair of files: what may share a
# batch passes, what would break it fails and is named.
# Usage: check_unity_names_test.sh <path of check_unity_names.py>
set -euo pipefail
checker="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
# name | expected (pass or the text the report must hold) | a.cpp | b.cpp (\n: a new line)
cases=(
  "function and type of one name|ns::(anonymous)::Names|namespace ns { namespace { int Names(int) { return 0; } } }|namespace ns { namespace { using Names = int; } }"
  "one constant in two files|(anonymous)::kLimit|namespace { constexpr int kLimit = 1; }|namespace { constexpr int kLimit = 2; }"
  "one struct in two files|(anonymous)::Scratch|namespace { struct Scratch { int a; }; }|namespace { struct Scratch { long b; }; }"
  "a using-directive at file scope|a using-directive|namespace other { int x; }\\nusing namespace other;|int y;"
  "two macros of one name, other bodies|LIMIT|#define LIMIT 1|#define LIMIT 2"
  "overloads|pass|namespace { int F(int) { return 0; } }|namespace { int F(long) { return 0; } }"
  "one alias to one type|pass|namespace { using Names = int; }|namespace { using Names = int; }"
  "helpers in namespaces named after their files|pass|namespace a_file { int Names(int) { return 0; } }|namespace b_file { using Names = int; }"
  "literal operators|pass|#include <chrono>\\nusing namespace std::chrono_literals;|int z;"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected a b <<<"$entry"
  tree="$work/tree" build="$work/build"
  rm -rf "$tree" "$build"
  mkdir -p "$tree" "$build/.cmake/api/v1/query"
  touch "$build/.cmake/api/v1/query/codemodel-v2"
  printf '%b\n' "$a" >"$tree/a.cpp"
  printf '%b\n' "$b" >"$tree/b.cpp"
  cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(pair CXX)
set(CMAKE_UNITY_BUILD ON)
add_library(pair STATIC a.cpp b.cpp)
CMAKE
  cmake -S "$tree" -B "$build" >/dev/null
  status=0
  report="$(python3 "$checker" "$build" 2>&1)" || status=$?
  if [ "$expected" = pass ]; then
    if [ "$status" -ne 0 ]; then
      echo "FAIL: $name: expected to pass, got: $report"
      failures=$((failures + 1))
    fi
  elif [ "$status" -eq 0 ] || [[ "$report" != *"$expected"* ]]; then
    echo "FAIL: $name: expected a failure naming '$expected', got (status $status): $report"
    failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "all ${#cases[@]} cases as expected"
