#!/usr/bin/env bash
# Installs the build into a scratch prefix and links a small host program
# against it twice: through find_package(DEDovIzer) and through pkg-config.
set -euo pipefail
build=$1
src=$2
if grep -q 'DEDOVIZER_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "sanitizer build: the installed-package check runs in the normal build"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(dirname "$(find "$work/prefix" -name 'libdedovizer.so' | head -1)")

cmake -S "$src/tests/install_consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$lib" "$work/cmake-build/consumer" | grep -qx "linked 2 client"

export PKG_CONFIG_PATH="$lib/pkgconfig"
g++ -std=c++17 "$src/tests/install_consumer/main.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs dedovizer)
LD_LIBRARY_PATH="$lib" "$work/pc-consumer" | grep -qx "linked 2 client"
# Both libraries carry a versioned SONAME.
readelf -d "$lib/libdedovizer.so" | grep -q 'SONAME.*libdedovizer.so.0'
readelf -d "$lib/librezevu.so" | grep -q 'SONAME.*librezevu.so.0'
echo "installed package links through find_package and pkg-config"
