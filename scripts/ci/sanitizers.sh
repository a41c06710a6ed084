#!/usr/bin/env bash
# Every test program under AddressSanitizer with UndefinedBehaviorSanitizer (clang-14), in build-asan: the whole
# tree is built with both sanitizers and the whole CTest suite runs there, the end-to-end tests included. Any
# report fails the run. scripts/ci/tsan.sh does the same for ThreadSanitizer over the threaded suites.
#
#   SANITIZER_BUILD_DIR     build directory (default build-asan)
#   SANITIZER_SKIP_FOLDERS  top-level folders left out, separated by ';' (e.g. "client;signer" where a folder's
#                           dependencies are missing or it cannot build under the sanitizers); default none
#   SANITIZER_TEST_TIMEOUT  seconds one test may take (default 600)
#   ORV_JOBS                parallel build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SANITIZER_BUILD_DIR:-build-asan}
jobs=${ORV_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
  -DORV_SANITIZE=address,undefined -DORV_SKIP_FOLDERS="${SANITIZER_SKIP_FOLDERS:-}" \
  -DORV_BUILD_BENCHMARKS=OFF -DORV_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout "${SANITIZER_TEST_TIMEOUT:-600}"
