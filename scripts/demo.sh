#!/usr/bin/env bash
# Builds the library and runs its main job: the demo host application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [[ -x build/default/examples/dedovizer-demo ]]; then
  exec build/default/examples/dedovizer-demo "$@"
fi
exec build/default/examples/hello_rezevu "$@"
