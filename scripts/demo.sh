#!/usr/bin/env bash
# Builds the library and runs its main job: the demo host application.
# Usage: scripts/demo.sh [demo options]   (scripts/demo.sh --help lists them)
#   JOBS=N   parallel build jobs (default: the CPU count)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
if ! [[ $JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "demo.sh: JOBS must be a number of at least 1, not '$JOBS'" >&2
  exit 1
fi
scripts/deps.sh
DEMO=build/demo/examples/dedovizer-demo
mkdir -p build
if ! cmake --preset demo >build/demo-configure.log 2>&1; then
  cat build/demo-configure.log >&2
  echo "demo.sh: cannot build the demo: configuring the demo preset failed (above; the whole log is" \
    "build/demo-configure.log). A missing package is installed by scripts/deps.sh." >&2
  exit 1
fi
if ! cmake --build --preset demo -j "$JOBS"; then
  echo "demo.sh: cannot build the demo: the build failed (the compiler's messages are above)" >&2
  exit 1
fi
if [[ ! -x $DEMO ]]; then
  why="the demo preset made no $DEMO"
  grep -q '^DEDOVIZER_EXAMPLES:BOOL=OFF' build/demo/CMakeCache.txt 2>/dev/null &&
    why="the examples are switched off in build/demo (DEDOVIZER_EXAMPLES=OFF); remove build/demo to start afresh"
  echo "demo.sh: cannot run the demo: $why" >&2
  exit 1
fi
exec "$DEMO" "$@"
