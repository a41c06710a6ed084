#!/usr/bin/env bash
# ThreadSanitizer run of the foundation's tests (timer, logging, and whatever else they hold): a separate build in
# build-tsan, no benchmarks; any data race or lock-order report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${TSAN_BUILD_DIR:-build-tsan}
targets=(terminal_tests terminal_card_tests terminal_winscard_tests)
jobs=${ORV_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_BUILD_BENCHMARKS=OFF -DORV_BUILD_FUZZERS=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Address-space randomisation is off for the run: with a kernel's larger mmap randomisation, g++ 12's TSan runtime
# aborts on memory mappings it does not expect.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
for target in "${targets[@]}"; do
  executable=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  echo "--- $target under ThreadSanitizer"
  "${norandom[@]}" "$executable" --gtest_brief=1
done
