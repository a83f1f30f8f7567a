#!/usr/bin/env bash
# Builds the libraries the Windows (MinGW-w64) build needs and Debian does not
# ship for it: OpenSSL 3 and pugixml, from their Debian source packages, and
# GoogleTest from /usr/src/googletest. Each goes into its own folder of the
# cache, keyed by version (OpenSSL also by its build settings), and is reused
# when that folder is complete. The toolchain file uses the newest complete
# folder of each package.
# Usage: scripts/windows-deps.sh        (prints the cache folders it made or reused)
#   DEDOVIZER_CACHE=DIR to move the cache (default ~/.cache/dedovizer).
# Needs the packages from `scripts/deps.sh --windows` (which also adds the
# deb-src entry that `apt-get source` reads).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

CACHE=${DEDOVIZER_CACHE:-$HOME/.cache/dedovizer}
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
mkdir -p "$CACHE"

# The source versions in the apt lists, newest first; ":" (an epoch) and "~"
# are no good in a path.
src_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -uVr
}
path_version() { echo "${1#*:}" | tr '~' '_'; }

# Fetches and unpacks one version of a source package into a fresh temporary
# folder and prints the unpacked folder; fails when the mirror lacks it.
fetch_source() {
  local pkg=$1 version=$2 work
  work=$(mktemp -d "$CACHE/.src-$pkg.XXXXXX")
  chmod 755 "$work" # apt's download user writes there
  if ! (cd "$work" && apt-get source -qq "$pkg=$version" >/dev/null 2>&1); then
    rm -rf "$work"
    return 1
  fi
  find "$work" -mindepth 1 -maxdepth 1 -type d | head -1
}

# Reuses the newest cached build of a source package, or builds the newest
# version the mirror serves (a list can name a version whose files are gone).
# $1 package, $2 cache name, $3 build function (source dir, destination),
# $4 the build's key (a folder suffix), if any.
cached_source_build() {
  local pkg=$1 name=$2 build=$3 key=${4:+-$4} version dest src
  local versions
  versions=$(src_versions "$pkg")
  [[ -n $versions ]] || { echo "no $pkg source package in the apt lists: run scripts/deps.sh --windows" >&2; return 1; }
  for version in $versions; do
    dest="$CACHE/mingw64-$name-$(path_version "$version")$key"
    if [[ -f "$dest/.complete" ]]; then echo "$dest"; return; fi
  done
  for version in $versions; do
    dest="$CACHE/mingw64-$name-$(path_version "$version")$key"
    src=$(fetch_source "$pkg" "$version") || continue
    echo "building $pkg $version for $HOST into $dest" >&2
    rm -rf "$dest"
    if ! "$build" "$src" "$dest"; then
      rm -rf "$(dirname "$src")" "$dest"
      return 1
    fi
    rm -rf "$(dirname "$src")"
    touch "$dest/.complete"
    echo "$dest"
    return
  done
  echo "apt-get source $pkg failed for every version ($versions)" >&2
  return 1
}

# The folders libcrypto reads its configuration, engines and providers from
# at run time. On Windows they must be where only an administrator can create
# them, never the build's cache path (a drive-relative path there, which any
# user could create on the drive the host runs from). Configure takes only
# paths that are absolute on the build system, so they are given to make,
# which compiles them in; the files themselves are installed into the cache.
OPENSSL_WINDOWS_DIRS=(
  "OPENSSLDIR=C:/Program Files/DEDovIzer/ssl"
  "ENGINESDIR=C:/Program Files/DEDovIzer/ssl/engines-3"
  "MODULESDIR=C:/Program Files/DEDovIzer/ssl/ossl-modules"
)
OPENSSL_CONFIGURE=(mingw64 --cross-compile-prefix=$HOST- --libdir=lib shared no-tests)
# The cache folder's key: a changed configure line or folder builds anew.
OPENSSL_KEY=$(printf '%s\n' "${OPENSSL_CONFIGURE[@]}" "${OPENSSL_WINDOWS_DIRS[@]}" | sha256sum | cut -c1-8)

openssl_build() {
  local src=$1 dest=$2 log
  log=$(dirname "$src")/build.log
  (
    cd "$src"
    ./Configure "${OPENSSL_CONFIGURE[@]}" --prefix="$dest" &&
      make -j"$JOBS" build_sw "${OPENSSL_WINDOWS_DIRS[@]}" && make install_sw
  ) >"$log" 2>&1 || { tail -40 "$log" >&2; return 1; }
  # What the library was built with, for a look at a cache folder.
  strings "$dest/bin/libcrypto-3-x64.dll" | grep -E '^(OPENSSLDIR|ENGINESDIR|MODULESDIR):' >"$dest/.dirs" || true
}

pugixml_build() {
  local src=$1 dest=$2
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" -DBUILD_SHARED_LIBS=OFF \
    -DPUGIXML_BUILD_TESTS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null &&
    cmake --build "$src/build" -j "$JOBS" >/dev/null &&
    cmake --install "$src/build" >/dev/null
}

# GoogleTest from the sources libgtest-dev ships, keyed by that package's version.
build_gtest() {
  local version dest work
  version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || dpkg-query -W -f='${Version}' libgtest-dev)
  dest="$CACHE/mingw64-googletest-$(path_version "$version")"
  if [[ -f "$dest/.complete" ]]; then echo "$dest"; return; fi
  rm -rf "$dest"
  work=$(mktemp -d "$CACHE/.build-googletest.XXXXXX")
  echo "building GoogleTest $version for $HOST into $dest" >&2
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work" -j "$JOBS" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
  touch "$dest/.complete"
  echo "$dest"
}

# nlohmann-json is header-only, but its CMake package lives under /usr, and
# putting /usr on the cross build's search path would bring in the Linux
# headers of everything else: a copy of it gets a prefix of its own.
copy_json() {
  local version dest
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  dest="$CACHE/mingw64-nlohmann-json-$(path_version "$version")"
  if [[ -f "$dest/.complete" ]]; then echo "$dest"; return; fi
  rm -rf "$dest"
  mkdir -p "$dest/include" "$dest/share/cmake"
  cp -r /usr/include/nlohmann "$dest/include/"
  cp -r /usr/share/cmake/nlohmann_json "$dest/share/cmake/"
  touch "$dest/.complete"
  echo "$dest"
}

cached_source_build openssl openssl openssl_build "$OPENSSL_KEY"
cached_source_build pugixml pugixml pugixml_build
build_gtest
copy_json
