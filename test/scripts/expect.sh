# What the tests of the repository's checks share, sourced by each: a scratch directory
# ($work, removed at exit) and the verdict: a case passes when the check passes where it
# should, and fails naming the text it should.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# expect <case name> <pass, or a text the report must hold> <exit status> <report>
expect() {
  local name="$1" expected="$2" status="$3" report="$4"
  if [ "$expected" = pass ]; then
    if [ "$status" -ne 0 ]; then
      echo "FAIL: $name: expected to pass, got: $report"
      failures=$((failures + 1))
    fi
  elif [ "$status" -eq 0 ] || [[ "$report" != *"$expected"* ]]; then
    echo "FAIL: $name: expected a failure naming '$expected', got (status $status): $report"
    failures=$((failures + 1))
  fi
}

# finish <number of cases>: the test's end, non-zero once a case failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    exit 1
  fi
  echo "all $1 cases as expected"
}
