#!/usr/bin/env bash
# ThreadSanitizer run of the threaded suites: the foundation (timer, logging), the card model, the PC/SC layer,
# the PKCS#11 module, the card module and its watcher, the clean-up service, the platform layer, the signer's
# service, and the desktop programs' threads: the Client's card loading through pcscd and its chip initialisation handing the new card back to the window, and the Signer's connection
# and signing threads serving real HTTPS requests (Quit during traffic among them). A separate build in
# build-tsan (g++ with its shared TSan runtime) of just these tests and the programs they start; any data race or
# lock-order report fails the run.
#
# Qt's and the system's libraries are not built with ThreadSanitizer, so the synchronisation inside them (Qt's
# futex-based mutexes, its event queue) is invisible to it: the run ignores the memory accesses made inside those
# libraries (ignore_noninstrumented_modules), and every access our code makes is checked. No report is suppressed.
#
#   TSAN_BUILD_DIR      build directory (default build-tsan)
#   TSAN_SKIP_FOLDERS   top-level folders left out of the build, separated by ';' (default none)
#   ORV_JOBS            parallel build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${TSAN_BUILD_DIR:-build-tsan}
# GoogleTest programs, run whole.
suites=(terminal_tests terminal_card_tests terminal_winscard_tests pkcs11_tests pkcs11_reader_fault_tests mindel_tests
  cardmodule_watcher_tests service_tests platform_tests signer_service_tests)
# CTest tests, with the programs they start.
tests='^(client_card_view_tests|client_pcscd_tests|client_ChipInitializationTest|signer_requests|signer_browser)$'
programs=(client_card_view_tests client_pcscd_tests ChipInitializationTest Signer OrvEidPkcs11 Mindel CertPropagation run-with-card cardsim-vpcd
  signer-assemble-cms signer-assemble-xades)
jobs=${ORV_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# Lean debug information for speed: line tables only, enough for the reports' file and line.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DORV_BUILD_BENCHMARKS=OFF -DORV_BUILD_FUZZERS=OFF -DORV_SANITIZE=thread \
  -DORV_SKIP_FOLDERS="${TSAN_SKIP_FOLDERS:-}" >/dev/null
cmake --build "$build" --parallel "$jobs" --target "${suites[@]}" "${programs[@]}"

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
# Address-space randomisation is off for the run: with a kernel's larger mmap randomisation, g++ 12's TSan runtime
# aborts on memory mappings it does not expect.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
for suite in "${suites[@]}"; do
  executable=$(find "$build" -type f -name "$suite" -perm -u+x | head -n 1)
  echo "--- $suite under ThreadSanitizer"
  # Each suite is bounded: a suite that hangs under the sanitizer fails the run instead of stalling CI.
  timeout --kill-after=30 900 "${norandom[@]}" "$executable" --gtest_brief=1
done
echo "--- desktop programs under ThreadSanitizer"
"${norandom[@]}" bash scripts/ctest-checked --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 900 \
  -R "$tests"
