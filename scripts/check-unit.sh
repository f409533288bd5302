#!/usr/bin/env bash
# Checks the systemd unit (scripts/quenlo.service) against the agent a build made:
# `systemd-analyze verify` must pass without a word, and `systemd-analyze security` must
# not rate it above MAX_EXPOSURE (default 4.5; it rates 9.6 without any protection).
# The unit is verified as a copy whose /opt/quenlo/ paths point at a directory holding
# the built agent, so that nothing is installed on this machine.
# Usage: scripts/check-unit.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
MAX_EXPOSURE="${MAX_EXPOSURE:-4.5}"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing (Debian's systemd package; scripts/install-deps.sh installs it)" >&2
  exit 1
fi
AGENT="$BUILD_DIR/src/ferrow/quenlo"
if [ ! -x "$AGENT" ]; then
  echo "no agent at $AGENT: build it first" >&2
  exit 1
fi

DIR="$(mktemp -d "${TMPDIR:-/tmp}/quenlo-unit.XXXXXX")"
trap 'rm -rf "$DIR"' EXIT
mkdir -p "$DIR/opt/quenlo"
cp "$AGENT" "$DIR/opt/quenlo/quenlo"
sed "s#/opt/quenlo#$DIR/opt/quenlo#g" scripts/quenlo.service > "$DIR/quenlo.service"

# verify writes its findings on standard error and exits 0 for some of them.
if ! (cd "$DIR" && systemd-analyze verify --man=no quenlo.service) > "$DIR/verify.out" 2>&1 \
   || [ -s "$DIR/verify.out" ]; then
  echo "systemd-analyze verify found:" >&2
  cat "$DIR/verify.out" >&2
  exit 1
fi
echo "systemd-analyze verify: passed"

(cd "$DIR" && systemd-analyze security --offline=true --no-pager quenlo.service) > "$DIR/security.out" 2>&1 || true
exposure="$(sed -n 's/.*Overall exposure level for quenlo.service: \([0-9.]*\).*/\1/p' "$DIR/security.out")"
if [ -z "$exposure" ]; then
  echo "systemd-analyze security gave no exposure level:" >&2
  cat "$DIR/security.out" >&2
  exit 1
fi
echo "systemd-analyze security: exposure $exposure (at most $MAX_EXPOSURE)"
if awk -v a="$exposure" -v b="$MAX_EXPOSURE" 'BEGIN { exit !(a > b) }'; then
  grep '✗' "$DIR/security.out" >&2 || true
  exit 1
fi
