#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, only those asked for:
#   scripts/deps.sh            building and running the demo (the demo preset)
#   scripts/deps.sh --tests    also the test and benchmark builds and the
#                              programs the tests drive (clang, GoogleTest,
#                              Google Benchmark, curl, Python websockets,
#                              ffmpeg, Chromium, haproxy)
#   scripts/deps.sh --windows  also the MinGW-w64 cross compiler, Wine and the
#                              deb-src entry that scripts/windows-deps.sh needs
#                              for `apt-get source`
# Further arguments are more packages. Uses sudo when not run as root.
set -euo pipefail

WINDOWS=0
TESTS=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --windows) WINDOWS=1 ;;
    --tests) TESTS=1 ;;
    *) break ;;
  esac
  shift
done

# The library, its examples and the demo (examples/CMakeLists.txt): the
# compiler and build tools, OpenSSL, zlib, nlohmann-json, pugixml, and
# libjpeg-turbo for the demo's camera.
PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl zlib1g-dev nlohmann-json3-dev libpugixml-dev libturbojpeg0-dev
)
if [[ $TESTS -eq 1 ]]; then
  PACKAGES+=(
    clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
    curl python3 python3-websockets gzip procps chromium chromium-sandbox ffmpeg haproxy
  )
fi
if [[ $WINDOWS -eq 1 ]]; then
  # googletest: the sources that scripts/windows-deps.sh builds for MinGW.
  # lld: lld-link, which checks the C interface from the MSVC ABI.
  PACKAGES+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libz-mingw-w64-dev dpkg-dev googletest lld)
fi
if [[ $# -gt 0 ]]; then PACKAGES+=("$@"); fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
# Says what is missing when it cannot be installed from here (no root, no sudo).
need_root() {
  if [[ -n $SUDO ]] && ! command -v sudo >/dev/null; then
    echo "deps.sh: $1; run it as root or install sudo" >&2
    exit 1
  fi
}

# Source entries beside the binary ones of debian.sources, for apt-get source.
SRC_LIST=/etc/apt/sources.list.d/debian-src.sources
if [[ $WINDOWS -eq 1 && ! -f $SRC_LIST ]]; then
  need_root "cannot add $SRC_LIST"
  echo "Adding $SRC_LIST"
  $SUDO tee "$SRC_LIST" >/dev/null <<'EOS'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
  $SUDO apt-get update -qq
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
need_root "missing: ${missing[*]}"

echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
