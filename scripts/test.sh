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

# The Windows tests run the programs Wine does not have (curl, Python with
# websockets, gzip) on the Linux side, through tests/support/unix_runner.py,
# which the Windows stage starts (ChildProcess in tests/support).

# Test programs the Windows build does not make (see tests/CMakeLists.txt).
WINDOWS_NOT_BUILT=(
  "test_demo_static|the demo web folder is POSIX code, as the demo program is"
)

# The Windows package as a host meets it (scripts/windows-package.sh): every
# import of its DLLs and programs is in the ZIP or part of Windows; its own
# binaries are stripped with their debug files beside them; an object
# compiled for the MSVC ABI that calls every C function links against its
# import libraries; a C and a C++ host built from the unpacked ZIP alone
# run under Wine with only the ZIP's DLLs (those forced native) and answer
# curl over HTTP and HTTPS. Runs inside windows_stage's Wine prefix.
windows_package_check() {
  local build=$1 wine=$2
  local mingw=x86_64-w64-mingw32 work zip root f dll rc=0
  work=$(mktemp -d /tmp/dedovizer-package.XXXXXX)
  echo "=== windows package"
  zip=$(scripts/windows-package.sh "$build" "$work/zip")
  mkdir -p "$work/unpacked"
  (cd "$work/unpacked" && cmake -E tar xf "$zip")
  root=$(echo "$work"/unpacked/dedovizer-*-win64)
  echo "$(basename "$zip"): $(du -h "$zip" | cut -f1)"

  echo "=== windows package: import tables"
  local system=" advapi32.dll bcrypt.dll crypt32.dll iphlpapi.dll kernel32.dll msvcrt.dll ntdll.dll user32.dll ws2_32.dll "
  local held
  held=" $(ls "$root/bin" | tr 'A-Z' 'a-z' | tr '\n' ' ') "
  for f in "$root"/bin/*.dll "$root"/bin/*.exe; do
    for dll in $("$mingw-objdump" -p "$f" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z'); do
      if [[ $held != *" $dll "* && $system != *" $dll "* ]]; then
        echo "$(basename "$f") imports $dll: neither in the package nor part of Windows"
        rc=1
      fi
    done
  done
  for f in "$root"/bin/{rezevu.dll,dedovizer.dll,dedovizer-get.exe}; do
    if "$mingw-objdump" -h "$f" | grep -q '\.debug_info' || ! "$mingw-objdump" -h "$f" | grep -q gnu_debuglink ||
      ! "$mingw-objdump" -h "$f.debug" | grep -q '\.debug_info'; then
      echo "$(basename "$f"): not stripped, or without its debug file"
      rc=1
    fi
  done

  echo "=== windows package: the C interface from the MSVC ABI (clang, lld-link)"
  python3 - "$root/include/DEDovIzer/DEDovIzerC.h" "$work/calls.c" <<'PY' || rc=1
import re, sys
header = re.sub(r"/\*.*?\*/", "", open(sys.argv[1]).read(), flags=re.S)
decls = re.findall(r"DZC_API\s+[^;(]*?\b(DZC\w+)\s*\(([^;]*?)\)\s*;", header, flags=re.S)
calls = ["  (void)%s(%s);" % (n, ", ".join(["0"] * (0 if p.strip() in ("", "void") else p.count(",") + 1)))
         for n, p in decls]
with open(sys.argv[2], "w") as out:
    out.write('#include "DEDovIzerC.h"\n/* Linked, never run: calls every function. */\nvoid CallAll(void);\n')
    out.write("void CallAll(void) {\n%s\n}\n" % "\n".join(calls))
    out.write("int _fltused = 0; /* the CRT's floating-point marker: no CRT is linked */\n")
print("%d functions called" % len(decls))
PY
  if ! clang --target=x86_64-pc-windows-msvc -std=c99 -Wall -Wextra -Werror -pedantic \
    -I"$root/include/DEDovIzer" -I"$root/include" -c "$work/calls.c" -o "$work/calls.obj" ||
    ! lld-link /nologo /dll /noentry /nodefaultlib /out:"$work/calls.dll" "$work/calls.obj" \
      "$root/lib/dedovizer.dll.a" "$root/lib/rezevu.dll.a"; then
    echo "the C interface does not compile or link for the MSVC ABI"
    rc=1
  fi

  echo "=== windows package: hosts built from the unpacked ZIP, run under Wine"
  printf '%s\n' "set(CMAKE_SYSTEM_NAME Windows)" "set(CMAKE_C_COMPILER $mingw-gcc-posix)" \
    "set(CMAKE_CXX_COMPILER $mingw-g++-posix)" "set(CMAKE_FIND_ROOT_PATH \"$root\" /usr/$mingw)" \
    "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)" "set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)" \
    "set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)" "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)" \
    >"$work/toolchain.cmake"
  local run=$work/run native
  mkdir -p "$run"
  if cmake -S tests/windows_host -B "$work/host" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_PREFIX_PATH="$root" >"$work/host.log" 2>&1 && cmake --build "$work/host" >>"$work/host.log" 2>&1; then
    cp "$work/host/c_host.exe" "$work/host/cpp_host.exe" "$root"/bin/*.dll "$run/"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
      -keyout "$run/key.pem" -out "$run/cert.pem" 2>/dev/null
    native=$(cd "$root/bin" && ls *.dll | sed 's/\.dll$//' | paste -sd,)
    windows_package_host "$wine" "$run" "$native" c_host.exe hello || rc=1
    windows_package_host "$wine" "$run" "$native" cpp_host.exe "cpp hello" || rc=1
  else
    cat "$work/host.log"
    echo "the hosts do not build from the package"
    rc=1
  fi
  rm -rf "$work"
  return $rc
}

# One package host under Wine in folder run, with nothing on WINEPATH and
# the package's DLLs forced native: /hello from Linux curl (and over HTTPS
# for the C host, with its head item echoed), then its input closes, which
# ends it.
windows_package_host() {
  local wine=$1 run=$2 native=$3 exe=$4 expect=$5
  local port tls rc=0 fd pid got i
  read -r port tls < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  rm -f "$run/in"
  mkfifo "$run/in"
  (cd "$run" && WINEPATH="" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}$native=n" \
    exec "$wine" "$exe" "$port" "$tls" cert.pem key.pem <in >"$exe.log" 2>&1) &
  pid=$!
  exec {fd}>"$run/in"
  # Until it says it serves (or ends): at most a minute.
  for ((i = 0; i < 600; i++)); do
    grep -q serving "$run/$exe.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    read -r -t 0.1 -u "$fd" 2>/dev/null || true
  done
  got=$(curl -sS --max-time 20 "http://127.0.0.1:$port/hello" 2>&1) || true
  [[ $got == "$expect" ]] || { echo "$exe over HTTP: '$got'"; rc=1; }
  if [[ $exe == c_host.exe ]]; then
    got=$(curl -sS --max-time 20 -H 'X-Tag: wine' -D "$run/head" --cacert "$run/cert.pem" \
      "https://localhost:$tls/hello" 2>&1) || true
    [[ $got == "$expect" ]] || { echo "$exe over HTTPS: '$got'"; rc=1; }
    grep -qi '^X-Tag: wine' "$run/head" 2>/dev/null || { echo "$exe over HTTPS: its X-Tag item did not come back"; rc=1; }
  fi
  exec {fd}>&-
  wait "$pid" || { echo "$exe ended with $?"; rc=1; }
  if [[ $rc == 0 ]]; then echo "$exe: answered curl"; else cat "$run/$exe.log"; fi
  return $rc
}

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
  # Wine's processes inherit the descriptor limit, which the tests cannot
  # raise there: an ordinary user's 1024 is too few for the many-connection
  # tests.
  local hard
  hard=$(ulimit -Hn)
  [[ $hard == unlimited || $hard -gt 8192 ]] && hard=8192
  ulimit -n "$hard" 2>/dev/null || true
  # One server for the whole run, not one per short-lived test process.
  "$wineserver" -p
  # Nothing between here and the cleanup below may end the script: a failed
  # prefix shows as failed tests, and the server and prefix still go.
  "$wine" wineboot --init >/dev/null 2>&1 || true
  local rc=0 runner_file runner_pid port key
  # The Linux programs' runner, on the loopback the Wine processes share.
  runner_file=$(mktemp /tmp/dedovizer-runner.XXXXXX)
  rm -f "$runner_file"
  python3 tests/support/unix_runner.py "$runner_file" &
  runner_pid=$!
  for _ in $(seq 100); do [[ -s $runner_file ]] && break; sleep 0.1; done
  if read -r port key <"$runner_file" 2>/dev/null; then
    export DEDOVIZER_UNIX_RUNNER="127.0.0.1:$port:$key"
  else
    echo "the Linux program runner did not start: the tests that need curl or Python skip"
  fi
  # ctest lists a program's tests by running it (--gtest_list_tests) when the
  # program is newer than its list, and a program Wine did not start fails
  # the whole run there: the lists are made first, with a few tries.
  local try
  for try in 1 2 3; do
    WINEPATH="$PWD/$build;$dll_dirs" ctest --test-dir "$build" -N >"$prefix/list.log" 2>&1 &&
      ! grep -q "Error running test executable" "$prefix/list.log" && break
    echo "=== windows: listing the tests failed (Wine did not start a program, try $try):"
    grep -A3 "Error running test executable" "$prefix/list.log" || tail -5 "$prefix/list.log"
  done
  WINEPATH="$PWD/$build;$dll_dirs" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || rc=$?
  # Now and then Wine fails to start a program at all: it ends before main,
  # with no output (GoogleTest's main prints "Running main() from" first).
  # Such a test alone runs once more, and the log says so; a test that
  # reached main and failed stays failed.
  if [[ $rc != 0 ]]; then
    local unstarted number
    unstarted=$(python3 - "$build/Testing/Temporary" <<'PY'
import re, sys
tmp = sys.argv[1]
failed = [l.split(":", 1)[0] for l in open(tmp + "/LastTestsFailed.log") if ":" in l]
log = open(tmp + "/LastTest.log", errors="replace").read()
for number in failed:
    m = re.search(r"^%s/\d+ Test: .*?\nOutput:\n-+\n(.*?)<end of output>" % number, log, re.S | re.M)
    if m and "Running main() from" not in m.group(1):
        print(number)
PY
    ) || unstarted=""
    if [[ -n $unstarted ]] && (( $(wc -l <<<"$unstarted") == $(grep -c : "$build/Testing/Temporary/LastTestsFailed.log") )); then
      rc=0
      for number in $unstarted; do
        echo "=== windows: test #$number never reached main (Wine did not start it): run once more"
        WINEPATH="$PWD/$build;$dll_dirs" \
          ctest --test-dir "$build" --output-on-failure --timeout 600 -I "$number,$number" || rc=$?
      done
    fi
  fi
  windows_package_check "$build" "$wine" || rc=1
  kill "$runner_pid" 2>/dev/null || true
  wait "$runner_pid" 2>/dev/null || true
  rm -f "$runner_file"
  "$wineserver" -k 2>/dev/null || true
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DEDOVIZER_UNIX_RUNNER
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
