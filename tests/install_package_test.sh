#!/usr/bin/env bash
# Installs the build into a scratch prefix and links small host programs
# against it, through find_package(DEDovIzer) and through pkg-config. Nothing
# runs with LD_LIBRARY_PATH: the installed libraries and programs must find
# their libraries themselves, also for a host that links --as-needed and
# calls libdedovizer only.
set -euo pipefail
build=$1
src=$2
if grep -q 'DEDOVIZER_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "sanitizer build: the installed-package check runs in the normal build"
  exit 77
fi
unset LD_LIBRARY_PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(dirname "$(find "$work/prefix" -name 'libdedovizer.so' | head -1)")

runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
for so in libdedovizer.so librezevu.so; do
  [[ $(runpath "$lib/$so") == '$ORIGIN' ]] || { echo "$so RUNPATH: '$(runpath "$lib/$so")'"; exit 1; }
done

# The host that calls libdedovizer only must not name librezevu itself, or
# this check would prove nothing.
only_host() {
  if readelf -d "$1" | grep -q 'NEEDED.*librezevu'; then
    echo "$1 names librezevu itself"
    return 1
  fi
  "$1" | grep -qx "dedovizer only allowed"
}

cmake -S "$src/tests/install_consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" | grep -qx "linked 2 client"
only_host "$work/cmake-build/dedovizer-only"

# pkg-config gives no run path: the host names the library folder itself.
export PKG_CONFIG_PATH="$lib/pkgconfig"
g++ -std=c++17 "$src/tests/install_consumer/main.cpp" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs dedovizer) -Wl,-rpath,"$lib"
"$work/pc-consumer" | grep -qx "linked 2 client"
g++ -std=c++17 -Wl,--as-needed "$src/tests/install_consumer/dedovizer_only.cpp" -o "$work/pc-only" \
  $(pkg-config --cflags --libs dedovizer) -Wl,-rpath,"$lib"
only_host "$work/pc-only"

# Installed programs look in the library folder beside their bin/.
if [[ -x $work/prefix/bin/dedovizer-logcat ]]; then
  [[ $(runpath "$work/prefix/bin/dedovizer-logcat") == '$ORIGIN/../lib' ]] || {
    echo "dedovizer-logcat RUNPATH: '$(runpath "$work/prefix/bin/dedovizer-logcat")'"
    exit 1
  }
  "$work/prefix/bin/dedovizer-logcat" --help | grep -q "^Usage: dedovizer-logcat"
  [[ -f $work/prefix/share/dedovizer-demo/web/index.html ]] || { echo "no installed web folder"; exit 1; }
fi
# Both libraries carry a versioned SONAME.
readelf -d "$lib/libdedovizer.so" | grep -q 'SONAME.*libdedovizer.so.0'
readelf -d "$lib/librezevu.so" | grep -q 'SONAME.*librezevu.so.0'
echo "installed package runs without LD_LIBRARY_PATH through find_package and pkg-config"

# The README's minimal server, built from its one source against the
# installed package, serves /hello and its MJPEG stream to curl.
if command -v curl >/dev/null; then
  g++ -std=c++17 -Wall -Wextra "$src/examples/minimal_server.cpp" -o "$work/minimal-server" \
    $(pkg-config --cflags --libs dedovizer) -Wl,-rpath,"$lib"
  minimal_pid=""
  trap '[[ -n $minimal_pid ]] && kill "$minimal_pid" 2>/dev/null; rm -rf "$work"' EXIT
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    : > "$work/minimal.log"
    "$work/minimal-server" "$port" 2> "$work/minimal.log" &
    minimal_pid=$!
    # It says "serving" once its port is open, or ends at once when it is not.
    timeout 10 grep -q -m1 "port $port: serving" <(tail -n +1 -f --pid="$minimal_pid" "$work/minimal.log") && break
    kill "$minimal_pid" 2>/dev/null || true
    minimal_pid=""
  done
  [[ -n $minimal_pid ]] || { echo "the minimal server did not start:"; cat "$work/minimal.log"; exit 1; }
  [[ $(curl -sS --max-time 10 "http://127.0.0.1:$port/hello?from=install-test") == hello ]] ||
    { echo "the minimal server did not answer /hello"; exit 1; }
  curl -sS --max-time 1 -o "$work/stream.mjpg" "http://127.0.0.1:$port/stream.mjpg" 2>/dev/null || true
  grep -aq "Content-Type: image/jpeg" "$work/stream.mjpg" ||
    { echo "the minimal server pushed no picture"; exit 1; }
  echo "the minimal server built against the installed package answers curl"
  # A second one on the same port cannot start, and says why in the library's words.
  rc=0
  taken=$(timeout 10 "$work/minimal-server" "$port" 2>&1) || rc=$?
  [[ $rc == 1 && $taken == "port $port: listen on 0.0.0.0:$port: Address already in use" ]] ||
    { echo "a minimal server on a taken port: exit $rc, said: $taken"; exit 1; }
  echo "a minimal server on a taken port says: $taken"
fi

# A first-day host from the installed headers: Digest answer, a lambda
# route on one address, a JSON document with an array.
if command -v curl >/dev/null && command -v python3 >/dev/null; then
  g++ -std=c++17 -Wall -Wextra "$src/tests/install_consumer/first_day.cpp" -o "$work/first-day" \
    $(pkg-config --cflags --libs dedovizer) -Wl,-rpath,"$lib"
  day_pid=""
  trap 'kill ${day_pid:-} ${minimal_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    : > "$work/day.log"
    "$work/first-day" "$port" > "$work/day.out" 2> "$work/day.log" &
    day_pid=$!
    timeout 10 grep -q -m1 "port $port: serving" <(tail -n +1 -f --pid="$day_pid" "$work/day.log") && break
    kill "$day_pid" 2>/dev/null || true
    day_pid=""
  done
  [[ -n $day_pid ]] || { echo "the first-day host did not start:"; cat "$work/day.out" "$work/day.log"; exit 1; }
  grep -q 'response="753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"' "$work/day.out" ||
    { echo "the first-day host's Digest answer:"; cat "$work/day.out"; exit 1; }
  curl -sS --max-time 10 "http://127.0.0.1:$port/api/items?page=1" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
assert doc == {"items": [{"id": 0, "name": "door"}, {"id": 1, "name": "yard"}, {"id": 2, "name": "hall"}]}, doc' ||
    { echo "the first-day host's /api/items is not the document"; exit 1; }
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST "http://127.0.0.1:$port/api/items") == 404 ]] ||
    { echo "the first-day host answered a POST"; exit 1; }
  kill "$day_pid"
  wait "$day_pid" 2>/dev/null || true  # ended by the signal
  day_pid=""
  echo "a first-day host built against the installed package: Digest, a lambda route, JSON arrays"
fi

# The installed library exports its interface only: no internal class (the
# INET*, IHTTP* and IWEBSocket families, the log and diagnostic-server
# classes) is in its dynamic symbol table, and the interface is.
symbols=$(nm -D --defined-only "$lib/libdedovizer.so" | c++filt)
internal=$(grep -E '(^|[^A-Za-z0-9_])(INET[A-Za-z0-9_]*|IHTTP[A-Za-z0-9_]*|IWEBSocket|CZBNetLOG|CZBNetLOGClient|CZBNetServer|CZBNetWorker)([^A-Za-z0-9_]|$)' <<<"$symbols" || true)
if [[ -n $internal ]]; then
  echo "libdedovizer.so exports internal symbols:"
  head -20 <<<"$internal"
  exit 1
fi
grep -q 'IZBNETHTTPServer::HTTPStart' <<<"$symbols" || { echo "libdedovizer.so lacks its interface"; exit 1; }
grep -qw 'VEDIRQueCreate' <<<"$symbols" || { echo "libdedovizer.so lacks its flat functions"; exit 1; }
echo "libdedovizer.so exports the interface only"
