#!/usr/bin/env bash
# Builds and runs every test: the normal build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the threaded modules under
# ThreadSanitizer, and the fuzz targets for a bounded time.
# Usage: scripts/test.sh   (FUZZ_SECONDS=N to change the fuzz budget per target)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

for preset in default asan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "=== $preset tests"
  ctest --test-dir "build/$preset" --output-on-failure -j "$((JOBS + 2))" --timeout 600
  echo "=== $preset server tests with four workers"
  DEDOVIZER_TEST_WORKERS=4 "build/$preset/tests/test_http_server"
done

# The threaded modules once more under ThreadSanitizer.
TSAN_TESTS=(test_rezevu_thread test_http_server test_proxy test_queue_live test_remote_log)
echo "=== tsan build"
cmake --preset tsan >/dev/null
present=()
for t in "${TSAN_TESTS[@]}"; do [[ -f "tests/$t.cpp" ]] && present+=("$t"); done
cmake --build --preset tsan -j "$JOBS" --target "${present[@]}"
for t in "${present[@]}"; do
  echo "=== tsan $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/tests/$t"
done
if [[ -f build/tsan/tests/test_http_server ]]; then
  echo "=== tsan test_http_server with four workers"
  DEDOVIZER_TEST_WORKERS=4 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/test_http_server
fi

echo "=== fuzz build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"
targets=(build/fuzz/fuzz/fuzz_*)
if [[ -e "${targets[0]}" ]]; then
  # The targets share the budget: about FUZZ_SECONDS in all, run side by side.
  per=$(( FUZZ_SECONDS * JOBS / ${#targets[@]} )); (( per < 10 )) && per=10; (( per > FUZZ_SECONDS )) && per=$FUZZ_SECONDS
  pids=()
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus" build/fuzz/artifacts
    seeds="fuzz/corpus/${name#fuzz_}"
    [[ -d "$seeds" ]] || seeds=""
    echo "=== fuzzing $name for ${per}s"
    "$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build/fuzz/artifacts/ "$corpus" $seeds > "build/fuzz/$name.log" 2>&1 &
    pids+=($!)
  done
  fail=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "fuzz target ${targets[$i]} failed:"; tail -50 "build/fuzz/$(basename "${targets[$i]}").log"; fail=1
    fi
  done
  [[ $fail -eq 0 ]] || exit 1
fi
echo "=== all tests passed"
