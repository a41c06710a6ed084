#!/usr/bin/env bash
# Every test program under AddressSanitizer with UndefinedBehaviorSanitizer (clang-14), in build-asan: the whole
# tree is built with both sanitizers and the whole CTest suite runs there, the Qt tests under Xvfb and the
# end-to-end tests through the private pcscd included. Any report fails the run. scripts/ci/tsan.sh does the same
# for ThreadSanitizer over the threaded suites.
#
# pcscd and its virtual reader driver are the system's programs and run as they are: they share no memory with
# the tests, which reach them only through pcsc-lite's socket. System programs that load our modules (pkcs11-tool,
# p11tool, openssl) get the sanitizer runtime preloaded by their tests (cmake/OrvSanitizers.cmake).
#
# The build is lean for speed: no optimisation (-O0 compiles two to four times faster than -O1 here, and the tests
# are light) with line tables only (enough for the reports' file and line), no benchmarks, ccache when present. The tree is also the fuzzing build (ORV_BUILD_FUZZERS=ON: coverage instrumentation, and the
# libFuzzer targets with their corpora as tests), so CI builds the code under these sanitizers once and
# scripts/ci/fuzz.sh runs the targets from here (FUZZ_BUILD_DIR=build-asan).
#
#   SANITIZER_BUILD_DIR     build directory (default build-asan)
#   SANITIZER_SKIP_FOLDERS  top-level folders left out, separated by ';'; default none
#   SANITIZER_TEST_TIMEOUT  seconds one test may take (default 600)
#   ORV_JOBS                parallel build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${SANITIZER_BUILD_DIR:-build-asan}
jobs=${ORV_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# The same options for the programs the build itself runs (resource generators, test discovery) as for the tests.
# Leaks inside system libraries are suppressed by name (cmake/OrvLeakSuppressions.txt says which and why).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/cmake/OrvLeakSuppressions.txt:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
  -DORV_SANITIZE=address,undefined -DORV_SKIP_FOLDERS="${SANITIZER_SKIP_FOLDERS:-}" \
  -DORV_BUILD_BENCHMARKS=OFF -DORV_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" --parallel "$jobs"

bash scripts/ctest-checked --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout "${SANITIZER_TEST_TIMEOUT:-600}"
