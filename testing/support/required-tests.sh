# Skips that CI does not allow, for test scripts (bash): source this file, then call
#
#     orv_skip_unless_required "REASON"
#
# where the test cannot run here (not root, no pcscd, no X server, no browser, a machine-wide resource taken). It
# prints "SKIPPED: REASON" and exits 77, the status the test's SKIP_RETURN_CODE names; with ORV_REQUIRE_ALL_TESTS=1
# in the environment, as on CI, it prints "FAILED: ..." with the reason and exits 1 instead. C++ tests use
# testing/support/RequiredTests.h.

orv_skip_unless_required() {
  if [ "${ORV_REQUIRE_ALL_TESTS:-}" = 1 ]; then
    echo "FAILED: cannot run here ($1), and ORV_REQUIRE_ALL_TESTS=1 requires every test to run" >&2
    exit 1
  fi
  echo "SKIPPED: $1"
  exit 77
}
