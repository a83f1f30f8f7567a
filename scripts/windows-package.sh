#!/usr/bin/env bash
# Makes the Windows ZIP from a windows build: the installed tree (DLLs,
# import libraries, headers, CMake and pkg-config files, dedovizer-get.exe,
# the C example) with the library's own binaries stripped beside their
# debug files (linked by .gnu_debuglink, which gdb follows), and every
# runtime DLL they import that is not part of Windows: OpenSSL, zlib and the
# MinGW C++ runtime (libstdc++, libgcc_s_seh, libwinpthread), stripped.
# The C++ runtime ships as DLLs, not linked in statically: the exported C++
# classes share standard-library objects, exceptions and threads with a
# MinGW C++ host, which needs one runtime for the two DLLs and itself.
# Usage: scripts/windows-package.sh [BUILD_DIR [OUT_DIR]]  (build/windows, BUILD_DIR/package)
# Prints the path of the ZIP.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}
out=${2:-$build/package}
mingw=x86_64-w64-mingw32
cache=$build/CMakeCache.txt
[[ -f $cache ]] || { echo "no windows build in $build (cmake --preset windows -B $build)" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
name=dedovizer-$version-win64
IFS=';' read -ra dll_dirs <<< "$(sed -n 's/^DEDOVIZER_MINGW_DLL_DIRS:INTERNAL=//p' "$cache")"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
cmake --build "$build" >/dev/null
cmake --install "$build" --prefix "$root" >/dev/null

imports() { "$mingw-objdump" -p "$1" | sed -n 's/^\tDLL Name: //p'; }
# The build's folder of a DLL by name, "" for one it does not have (a
# Windows DLL: the import check of the Windows stage names any other).
find_dll() {
  local d
  for d in "${dll_dirs[@]}"; do
    if [[ -f $d/$1 ]]; then echo "$d/$1"; return; fi
  done
}

# The library's own binaries: debug information apart, then stripped.
own=("$root"/bin/*.dll "$root"/bin/*.exe)
for f in "${own[@]}"; do
  "$mingw-objcopy" --only-keep-debug "$f" "$f.debug"
  "$mingw-strip" --strip-all "$f"
  (cd "$(dirname "$f")" && "$mingw-objcopy" --add-gnu-debuglink="$(basename "$f").debug" "$(basename "$f")")
done

# The runtime DLLs: the closure of the import tables.
queue=("${own[@]}")
while ((${#queue[@]})); do
  f=${queue[0]}
  queue=("${queue[@]:1}")
  for dll in $(imports "$f"); do
    [[ -e $root/bin/$dll ]] && continue
    src=$(find_dll "$dll")
    [[ -n $src ]] || continue
    cp "$src" "$root/bin/$dll"
    chmod u+w "$root/bin/$dll"
    "$mingw-strip" --strip-unneeded "$root/bin/$dll"
    queue+=("$root/bin/$dll")
  done
done

mkdir -p "$out"
zip=$(cd "$out" && pwd)/$name.zip
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip "$name")
echo "$zip"
