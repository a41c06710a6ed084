#!/usr/bin/env bash
# The failure report of the signer's shell tests (signer-env.sh): `fail` ends a test with status 1 and shows
# the last LOG_LINES (40) lines of the programs' log that are not empty, also when the log is long.
#
#   signer-env-test.sh SRC        exit 0 passed, 1 failed
SRC=$1
set -uo pipefail

report=$(
  exec 2>&1
  BUILD=/nonexistent
  # shellcheck source=signer-env.sh
  source "$SRC/signer/tests/signer-env.sh"
  for ((i = 1; i <= 10000; i++)); do printf 'line %d\n\n' "$i"; done >"$WORK/programs.log"
  fail "probe"
)
status=$?

failures=0
[ "$status" -eq 1 ] || { echo "FAIL: fail() ended with status $status, not 1"; failures=$((failures + 1)); }
expected=$(printf 'FAIL: probe\n'; for ((i = 9961; i <= 10000; i++)); do printf '  log: line %d\n' "$i"; done)
[ "$report" = "$expected" ] || {
  echo "FAIL: fail() did not show the last 40 lines of the log that are not empty; it showed:"
  printf '%s\n' "$report" | head -n 50
  failures=$((failures + 1))
}
[ "$failures" -eq 0 ] || exit 1
echo "PASSED"
