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
