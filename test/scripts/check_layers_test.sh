#!/usr/bin/env bash
# The layering check on a tree of two folders, src/low/ and src/high/, each a library of
# one source and its header (Low.h declares the class Low and the function Free), one
# case a row: what keeps to the layers passes, what goes against them fails and is named.
# Usage: check_layers_test.sh <path of check_layers.py>
set -euo pipefail
checker="$1"
# shellcheck source=expect.sh
source "$(dirname "$0")/expect.sh"

# name | expected (pass or a text the report must hold) | include of Low.cpp | include of
# High.cpp | libraries low links | libraries high links | layers file | allow-list (\n: a
# new line) | a line added to Low.cpp | a line added to High.cpp
cases=(
  "a declared include of a lower floor|pass||low/Low.h||low|0 low r\\n1 high r|"
  "an include of a higher floor|low/Low.cpp:2: includes high/High.h: up from floor 0 to 1|high/High.h||high||0 low r\\n1 high r|"
  "an include of a library not linked|high does not link low||low/Low.h|||0 low r\\n1 high r|"
  "an include that closes a cycle|closes the cycle low -> high -> low|high/High.h|||low|0 low r\\n0 high r|"
  "an exception of today with its reason|pass|high/High.h||high||0 low r\\n1 high r|low/Low.cpp -> high/High.h: why"
  "an allow-list line that matches no include|layers-allow.txt:1: low/Low.cpp -> high/Gone.h no longer goes against the layers||low/Low.h||low|0 low r\\n1 high r|low/Low.cpp -> high/Gone.h: why"
  "an allow-list line for an include mended since|high/High.cpp -> low/Low.h no longer goes against the layers||low/Low.h||low|0 low r\\n1 high r|high/High.cpp -> low/Low.h: why"
  "an allow-list line without a reason|expected '<file> -> <header>: <reason>'|high/High.h||high||0 low r\\n1 high r|low/Low.cpp -> high/High.h:"
  "a folder without a floor|src/high: no floor||low/Low.h||low|0 low r|"
  "a sub-folder on the floor of its parent|pass||low/sub/Sub.h||low|0 low r\\n1 high r|"
  "a member defined on the floor of its class|pass||low/Low.h||low|0 low r\\n1 high r||int Low::Get() { return 0; }|"
  "a member defined above the floor of its class|high/High.cpp:3: defines Low::Get, declared in low/Low.h: defined on floor 1, above its declaration on floor 0||low/Low.h||low|0 low r\\n1 high r|||int Low::Get() { return 0; }"
  "a member defined above, its class's header reached through another|defines Low::Get, declared in low/Low.h||low/sub/Sub.h||low|0 low r\\n1 high r|||int Low::Get() { return 0; }"
  "a member of the file's own class of that name|pass||low/Low.h||low|0 low r\\n1 high r|||class Low { int Get(); }; int Low::Get() { return 0; }"
  "a definition above with its reason|pass||low/Low.h||low|0 low r\\n1 high r|high/High.cpp -> low/Low.h: why||int Low::Get() { return 0; }"
  "a function defined on the floor that declares it|pass||low/Low.h||low|0 low r\\n1 high r||int Free() { return 0; }|"
  "a function defined above the floor that declares it|high/High.cpp:3: defines Free, declared in low/Low.h: defined on floor 1, above its declaration on floor 0||low/Low.h||low|0 low r\\n1 high r|||int Free(\\n    int unused) { return unused; }"
  "a function of that name in an anonymous namespace|pass||low/Low.h||low|0 low r\\n1 high r|||namespace { int Free() { return 0; } }"
  "a function of that name called in a member defined above|high/High.cpp:3: defines Low::Get||low/Low.h||low|0 low r\\n1 high r|||int Low::Get() { return Free(); }"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected low_include high_include low_deps high_deps layers allow low_text high_text <<<"$entry"
  tree="$work/tree" build="$work/build"
  rm -rf "$tree" "$build"
  mkdir -p "$tree/src/low/sub" "$tree/src/high" "$build/.cmake/api/v1/query"
  touch "$build/.cmake/api/v1/query/codemodel-v2"
  for folder in low high; do
    file="$(tr '[:lower:]' '[:upper:]' <<<"${folder:0:1}")${folder:1}"
    echo "#pragma once" >"$tree/src/$folder/$file.h"
    printf '#include "%s/%s.h"\n' "$folder" "$file" >"$tree/src/$folder/$file.cpp"
  done
  printf 'class Low {\n  int Get();\n};\nint Free();\n' >>"$tree/src/low/Low.h"
  printf '#pragma once\n#include "low/Low.h"\n' >"$tree/src/low/sub/Sub.h"
  [ -z "$low_include" ] || printf '#include "%s"\n' "$low_include" >>"$tree/src/low/Low.cpp"
  [ -z "$high_include" ] || printf '#include "%s"\n' "$high_include" >>"$tree/src/high/High.cpp"
  [ -z "$low_text" ] || printf '%b\n' "$low_text" >>"$tree/src/low/Low.cpp"
  [ -z "$high_text" ] || printf '%b\n' "$high_text" >>"$tree/src/high/High.cpp"
  cat >"$tree/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(layers CXX)
add_library(low STATIC src/low/Low.cpp)
add_library(high STATIC src/high/High.cpp)
target_include_directories(low PUBLIC src)
target_include_directories(high PUBLIC src)
target_link_libraries(low PUBLIC $low_deps)
target_link_libraries(high PUBLIC $high_deps)
CMAKE
  printf '%b\n' "$layers" >"$tree/layers.txt"
  printf '%b\n' "$allow" >"$tree/layers-allow.txt"
  cmake -S "$tree" -B "$build" >/dev/null
  status=0
  report="$(python3 "$checker" "$build" "$tree/layers.txt" "$tree/layers-allow.txt" 2>&1)" || status=$?
  expect "$name" "$expected" "$status" "$report"
done
finish "${#cases[@]}"
