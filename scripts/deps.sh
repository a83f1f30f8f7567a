#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those
# that are missing. Uses sudo when not run as root.
# --windows: also the MinGW-w64 cross compiler, Wine and the deb-src entry
# that scripts/windows-deps.sh needs for `apt-get source`.
set -euo pipefail

WINDOWS=0
if [[ ${1:-} == --windows ]]; then WINDOWS=1; shift; fi

PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libssl-dev openssl zlib1g-dev nlohmann-json3-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev libturbojpeg0-dev
  curl python3 python3-websockets gzip procps chromium ffmpeg
)
if [[ $WINDOWS -eq 1 ]]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libz-mingw-w64-dev dpkg-dev)
fi
if [[ $# -gt 0 ]]; then PACKAGES+=("$@"); fi

# Suggested for the test tools once tests/balancer runs in the suite:
# haproxy (Debian's, in front of two demo processes).

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# Source entries beside the binary ones of debian.sources, for apt-get source.
SRC_LIST=/etc/apt/sources.list.d/debian-src.sources
if [[ $WINDOWS -eq 1 && ! -f $SRC_LIST ]]; then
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

echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
