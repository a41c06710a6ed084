#!/usr/bin/env bash
# Bounded fuzzing run. Builds every libFuzzer target with clang-14, AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs each fuzz_* executable found in <build>/fuzz for a share of the time budget, starting from its committed
# seed corpus. Exits non-zero when a target fails to build, crashes, leaks or hangs.
#
# The targets are built in FUZZ_BUILD_DIR. When that directory is already configured for fuzzing (the sanitizer
# tree of scripts/ci/sanitizers.sh is, which CI reuses so that the tree is built once), it is used as it is;
# otherwise it is configured as a fuzzing build of its own.
#
#   FUZZ_TOTAL_SECONDS  budget shared by all targets (default 60)
#   FUZZ_MIN_SECONDS    floor per target, so that many targets still get a useful run each (default 10)
#   FUZZ_BUILD_DIR      build directory (default build-fuzz)
#   FUZZ_BUILD_JOBS     parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${FUZZ_BUILD_DIR:-build-fuzz}
total=${FUZZ_TOTAL_SECONDS:-60}
minimum=${FUZZ_MIN_SECONDS:-10}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

if ! grep -qx 'ORV_BUILD_FUZZERS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORV_BUILD_FUZZERS=ON >/dev/null
fi
cmake --build "$build" --target orv_fuzzers --parallel "$jobs"

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz_* targets in $build/fuzz" >&2
  exit 1
fi
seconds=$((total / ${#targets[@]}))
[ "$seconds" -ge "$minimum" ] || seconds=$minimum

failed=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  work="$build/fuzz/work/$name"        # new inputs found by this and earlier runs
  artifacts="$build/fuzz/artifacts/$name"
  log="$build/fuzz/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  corpora=("$work")
  seeds_file="$build/fuzz/seeds/$name"
  if [ -s "$seeds_file" ]; then
    corpora+=("$(cat "$seeds_file")")
  fi

  echo "fuzz: $name for ${seconds}s"
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${corpora[@]}" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    echo "fuzz: $name FAILED; its log ends with:" >&2
    tail -n 60 "$log" >&2
    echo "fuzz: reproduce with: $target $artifacts/<crash file>" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
