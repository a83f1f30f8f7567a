#!/usr/bin/env bash
# Builds and runs every test: the Windows DLLs and test programs cross-built
# with MinGW-w64 and run under Wine, the normal build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the threaded modules under
# ThreadSanitizer, and the fuzz targets for a bounded time.
# Usage: scripts/test.sh             (FUZZ_SECONDS=N to change the fuzz budget per target)
#   scripts/test.sh --windows        the Windows stage alone
#   DEDOVIZER_WINDOWS=0              leaves the Windows stage out
#   DEDOVIZER_WINDOWS_BUILD=DIR      its build folder (default build/windows)
#   JOBS=N                           parallel jobs (default: the CPU count)
set -euo pipefail
cd "$(dirname "$0")/.."
WINDOWS_ONLY=0
if [[ ${1:-} == --windows ]]; then WINDOWS_ONLY=1; fi
scripts/deps.sh --tests

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
# The server tests, one binary per area (tests/test_http_server_*.cpp).
SERVER_TESTS=()
for f in tests/test_http_server*.cpp; do SERVER_TESTS+=("$(basename "$f" .cpp)"); done

# Tests that run programs Wine does not have (curl, Python, gzip) skip
# themselves on Windows and print why (SKIP_WITHOUT_PROGRAM in tests/support).

# Test programs the Windows build does not make (see tests/CMakeLists.txt).
WINDOWS_NOT_BUILT=(
  "test_demo_static|the demo web folder is POSIX code, as the demo program is"
)

windows_stage() {
  local build=${DEDOVIZER_WINDOWS_BUILD:-build/windows}
  local wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64
  local jobs=$(( JOBS < 8 ? JOBS : 8 )) # Wine's server serialises much: more buys little
  echo "=== windows: packages and cached OpenSSL, pugixml, GoogleTest"
  scripts/deps.sh --tests --windows
  scripts/windows-deps.sh
  echo "=== windows build ($build)"
  cmake --preset windows -B "$build" >/dev/null
  cmake --build "$build" -j "$JOBS"
  echo "=== windows tests under Wine"
  local prefix dll_dirs entry
  prefix=$(mktemp -d /tmp/dedovizer-wine.XXXXXX)
  # The DLLs: the build's own, the compiler runtime, zlib, OpenSSL (whose
  # openssl.exe the TLS tests run as the other end).
  dll_dirs=$(sed -n 's/^DEDOVIZER_MINGW_DLL_DIRS:INTERNAL=//p' "$build/CMakeCache.txt")
  for entry in "${WINDOWS_NOT_BUILT[@]}"; do
    echo "not built for Windows: ${entry%%|*}: ${entry#*|}"
  done
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # One server for the whole run, not one per short-lived test process.
  "$wineserver" -p
  # Nothing between here and the cleanup below may end the script: a failed
  # prefix shows as failed tests, and the server and prefix still go.
  "$wine" wineboot --init >/dev/null 2>&1 || true
  local rc=0
  # Now and then Wine fails to start a program at all (it ends at once, before
  # main, with no output): a test that fails is run once more; the first
  # failure's output stays in the log.
  WINEPATH="$PWD/$build;$dll_dirs" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 || rc=$?
  "$wineserver" -k 2>/dev/null || true
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
  rm -rf "$prefix"
  return $rc
}
if [[ $WINDOWS_ONLY == 1 ]]; then
  windows_stage
  echo "=== windows tests passed"
  exit 0
fi
if [[ ${DEDOVIZER_WINDOWS:-1} != 0 ]]; then windows_stage; fi

for preset in default asan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "=== $preset tests"
  ctest --test-dir "build/$preset" --output-on-failure -j "$((JOBS + 2))" --timeout 600
  for t in "${SERVER_TESTS[@]}"; do
    echo "=== $preset $t with four workers"
    DEDOVIZER_TEST_WORKERS=4 "build/$preset/tests/$t"
  done
done

# The lock contracts: the libraries built by clang with its thread-safety
# analysis as errors (tests off, so this stays quick).
echo "=== clang-tsa build"
cmake --preset clang-tsa >/dev/null
cmake --build --preset clang-tsa -j "$JOBS"

# The threaded modules once more under ThreadSanitizer.
TSAN_TESTS=(test_rezevu_thread "${SERVER_TESTS[@]}" test_proxy test_queue_live test_remote_log test_bandwidth)
echo "=== tsan build"
cmake --preset tsan >/dev/null
present=()
for t in "${TSAN_TESTS[@]}"; do [[ -f "tests/$t.cpp" ]] && present+=("$t"); done
cmake --build --preset tsan -j "$JOBS" --target "${present[@]}"
for t in "${present[@]}"; do
  echo "=== tsan $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/tests/$t"
done
for t in "${SERVER_TESTS[@]}"; do
  echo "=== tsan $t with four workers"
  DEDOVIZER_TEST_WORKERS=4 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/tests/$t"
done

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
