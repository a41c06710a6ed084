#!/usr/bin/env bash
# ThreadSanitizer run of the threaded suites: the foundation (timer, logging), the card model, the PC/SC layer,
# the PKCS#11 module, the card module and its watcher, the clean-up service and the platform layer. A separate
# build in build-tsan (g++ with its shared TSan runtime), no benchmarks; any data race or lock-order report fails
# the run.
#
#   TSAN_BUILD_DIR      build directory (default build-tsan)
#   TSAN_SKIP_FOLDERS   top-level folders left out of the build, separated by ';' (default none)
#   ORV_JOBS            parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${TSAN_BUILD_DIR:-build-tsan}
targets=(terminal_tests terminal_card_tests terminal_winscard_tests pkcs11_tests mindel_tests
  cardmodule_watcher_tests service_tests platform_tests)
jobs=${ORV_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DORV_BUILD_BENCHMARKS=OFF -DORV_BUILD_FUZZERS=OFF -DORV_SANITIZE=thread \
  -DORV_SKIP_FOLDERS="${TSAN_SKIP_FOLDERS:-}" >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Address-space randomisation is off for the run: with a kernel's larger mmap randomisation, g++ 12's TSan runtime
# aborts on memory mappings it does not expect.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
for target in "${targets[@]}"; do
  executable=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  echo "--- $target under ThreadSanitizer"
  # Each suite is bounded: a suite that hangs under the sanitizer fails the run instead of stalling CI.
  timeout --kill-after=30 900 "${norandom[@]}" "$executable" --gtest_brief=1
done

# The Signer's request suite end to end: the program under Xvfb serving TLS clients, hostile ones and "Quit"
# during keep-alive traffic among them. Races inside Qt and GLib themselves are suppressed by library name.
cmake --build "$build" --parallel "$jobs" --target Signer OrvEidPkcs11
echo "--- signer_requests under ThreadSanitizer"
TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/cmake/OrvThreadSuppressions.txt" ORV_REQUIRE_ALL_TESTS=1 \
  timeout --kill-after=30 900 "${norandom[@]}" bash signer/tests/signer-requests.sh "$PWD/$build" "$PWD"
