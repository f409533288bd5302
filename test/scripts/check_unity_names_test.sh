#!/usr/bin/env bash
# The unity-name check on a two-file library, one case a pair of files: what may share a
# batch passes, what would break it fails and is named.
# Usage: check_unity_names_test.sh <path of check_unity_names.py>
set -euo pipefail
checker="$1"
# shellcheck source=expect.sh
source "$(dirname "$0")/expect.sh"

# name | expected (pass or the text the report must hold) | a.cpp | b.cpp (\n: a new line)
# [| more lines of the library's CMakeLists.txt]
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
  "one signature, other parameter names|(anonymous)::F|namespace { int F(const char* a) { return 0; } }|namespace { int F(const char *b = nullptr) { return 1; } }"
  "a static function and a type in an anonymous namespace|Names|static int Names(int) { return 0; }|namespace { struct Names {}; }"
  "a helper in an anonymous namespace and a type of the enclosing one|ns::Names (struct)|namespace ns { namespace { int Names(int) { return 0; } } }|namespace ns { struct Names {}; }"
  "one function template in two files|Twice|template <typename T> T Twice(T t) { return t + t; }|template <typename T> T Twice(T u) { return 2 * u; }"
  "one inline function in two files|Half|inline int Half(int a) { return a / 2; }|inline int Half(int b) { return b >> 1; }"
  "enumerators of two unscoped enumerations|(anonymous)::kRed|namespace { enum Colour { kRed }; }|namespace { enum Shade { kRed, kDark }; }"
  "an enumerator and a constant|kFast|namespace { enum Mode { kFast }; }|namespace { constexpr int kFast = 3; }"
  "enumerators of scoped enumerations|pass|namespace { enum class Colour { kRed }; }|namespace { enum class Shade { kRed }; }"
  "one test name in two files|Suite_Name_Test|namespace { TEST(Suite, Name) {} }|namespace { TEST_F(Suite, Name) {} }"
  "a using-declaration and a function of its name|Names|namespace other { struct Names {}; }\\nusing other::Names;|namespace { int Names(int) { return 0; } }"
  "one using-declaration in two files|pass|#include <string>\\nusing std::string;|#include <string>\\nusing std::string;"
  "two namespace aliases of one name|fs|namespace fs = std::filesystem;|namespace other {}\\nnamespace fs = other;"
  "one namespace alias in two files|pass|namespace fs = std::filesystem;|namespace fs = ::std::filesystem;"
  "a macro and another file's name|EMPTY|#define EMPTY|namespace { int EMPTY = 1; }"
  "a macro its file takes back|pass|#define LIMIT 1\\nint a = LIMIT;\\n#undef LIMIT|#define LIMIT 2"
  "a file left out of the batches|pass|namespace { int kLimit = 1; }|namespace { int kLimit = 2; }|set_source_files_properties(b.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)"
  "a target without batches|pass|namespace { int kLimit = 1; }|namespace { int kLimit = 2; }|set_target_properties(pair PROPERTIES UNITY_BUILD OFF)"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected a b cmake <<<"$entry"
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
  printf '%s\n' "$cmake" >>"$tree/CMakeLists.txt"
  cmake -S "$tree" -B "$build" >/dev/null
  status=0
  report="$(python3 "$checker" "$build" 2>&1)" || status=$?
  expect "$name" "$expected" "$status" "$report"
done
finish "${#cases[@]}"
