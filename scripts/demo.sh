#!/usr/bin/env bash
# Builds the library and runs its main job: the demo host application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)"
if [[ -x build/demo/examples/dedovizer-demo ]]; then
  exec build/demo/examples/dedovizer-demo "$@"
fi
exec build/demo/examples/hello_rezevu "$@"
