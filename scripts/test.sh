#!/usr/bin/env bash
# Builds and runs every test: the normal build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the threaded modules under
# ThreadSanitizer, and the fuzz targets for a bounded time.
# Usage: scripts/test.sh   (FUZZ_SECONDS=N to change the fuzz budget per target)
#   DEDOVIZER_WINDOWS=1 first cross-builds the Windows DLLs and tests with
#   MinGW-w64 and runs every test under Wine (opt-in until all pass there).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
# The server tests, one binary per area (tests/test_http_server_*.cpp).
SERVER_TESTS=()
for f in tests/test_http_server*.cpp; do SERVER_TESTS+=("$(basename "$f" .cpp)"); done

# Tests that need programs Wine does not have: "ctest name regex|reason".
WINDOWS_SKIP=(
  "curl|needs curl, which the Wine prefix does not have"
  "[Ff]fmpeg|needs ffmpeg, which the Wine prefix does not have"
  "[Cc]hromium|needs Chromium, which the Wine prefix does not have"
  "[Pp]ython|needs Python, which the Wine prefix does not have"
)

windows_stage() {
  echo "=== windows: packages and cached OpenSSL, pugixml, GoogleTest"
  scripts/deps.sh --windows
  scripts/windows-deps.sh
  echo "=== windows build"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$JOBS"
  echo "=== windows tests under Wine"
  local prefix dll_dirs skip="" entry
  prefix=$(mktemp -d /tmp/dedovizer-wine.XXXXXX)
  # The DLLs: the build's own, the compiler runtime, zlib, OpenSSL.
  dll_dirs=$(sed -n 's/^DEDOVIZER_MINGW_DLL_DIRS:INTERNAL=//p; s/^DEDOVIZER_MINGW_DLL_DIRS:STRING=//p' \
    build/windows/CMakeCache.txt)
  if [[ -z $dll_dirs ]]; then
    dll_dirs="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)");/usr/x86_64-w64-mingw32/lib"
    dll_dirs+=";$(ls -d "${DEDOVIZER_CACHE:-$HOME/.cache/dedovizer}"/mingw64-openssl-*/bin | tail -1)"
  fi
  for entry in "${WINDOWS_SKIP[@]}"; do
    echo "skipped on Windows: tests matching '${entry%%|*}': ${entry#*|}"
    skip+="${skip:+|}${entry%%|*}"
  done
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  local rc=0
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    WINEPATH="$PWD/build/windows;$dll_dirs" \
    ctest --test-dir build/windows --output-on-failure -j "$JOBS" --timeout 600 ${skip:+-E "$skip"} || rc=$?
  WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$prefix"
  return $rc
}
if [[ ${DEDOVIZER_WINDOWS:-0} == 1 ]]; then windows_stage; fi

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
