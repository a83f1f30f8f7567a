#!/usr/bin/env bash
# Request bodies against the demo (dedovizer-demo, HTTP only, default body
# limit of 32 MiB): a 200 MB POST with a Content-Length and the same with
# "Expect: 100-continue" are refused with 413, a 200 MB chunked POST with
# the route's own 405 (the demo reads no chunked body), while the server's
# RSS (VmRSS) grows by under 32 MiB; a 1 MiB POST with
# "Expect: 100-continue" gets "100 Continue" within 0.1 s. The times are
# measured from the request head's last byte to the answer's first, on a
# raw socket (bench/bodies.py). Prints one row per check: what, figure,
# goal, met. Stops the demo it started, also when interrupted.
#
# Settings (environment):
#   BENCH_BUILD_DIR  build tree with examples/dedovizer-demo (build/release,
#                    else build/default)
#   BODIES_MB        size of the large POSTs in MB (200)
set -uo pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$SRC/build/release}
[[ -x $BUILD/examples/dedovizer-demo ]] || BUILD=$SRC/build/default
DEMO=$BUILD/examples/dedovizer-demo
MB=${BODIES_MB:-200}
[[ -x $DEMO ]] || { echo "[bodies] no dedovizer-demo in $BUILD: build it first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/dedovizer-bodies.XXXXXX)
DEMO_PID=""
cleanup() {
  [[ -n $DEMO_PID ]] && kill -TERM "$DEMO_PID" 2>/dev/null && wait "$DEMO_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for try in 1 2 3 4 5; do
  PORT=$((20000 + RANDOM % 40000))
  XDG_STATE_HOME=$WORK/state "$DEMO" --http-port "$PORT" --https-port 0 --diag-port 0 > "$WORK/demo.out" 2>&1 &
  DEMO_PID=$!
  for _ in $(seq 100); do
    python3 - "$PORT" <<'EOF' 2>/dev/null && break 2
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
EOF
    kill -0 "$DEMO_PID" 2>/dev/null || break
    sleep 0.1  # polling for the demo's listener
  done
  kill -TERM "$DEMO_PID" 2>/dev/null
  wait "$DEMO_PID" 2>/dev/null
  DEMO_PID=""
done
[[ -n $DEMO_PID ]] || { echo "[bodies] the demo did not start:" >&2; cat "$WORK/demo.out" >&2; exit 1; }

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$DEMO_PID/status"; }
row() { printf '| bodies: %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"; }
met() { awk -v v="$1" -v g="$2" 'BEGIN { print (v + 0 < g + 0) ? "yes" : "NO" }'; }

echo "| check | figure | goal | met |"
echo "| --- | --- | --- | --- |"
for kind in length expect chunked; do
  before=$(rss)
  out=$(python3 "$SRC/bench/bodies.py" "$PORT" "$kind" "$MB")
  after=$(rss)
  read -r status ms <<<"$out"
  grow=$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 1024}')
  # The demo's routes read no chunked body: the host refuses it (405) first.
  want=413
  [[ $kind == chunked ]] && want=405
  row "$MB MB POST ($kind): status" "$status" "$want" "$([[ $status == "$want" ]] && echo yes || echo NO)"
  row "$MB MB POST ($kind): RSS growth MiB" "$grow" "< 32" "$(met "$grow" 32)"
  [[ $kind == expect ]] && row "$MB MB POST ($kind): 413 after ms" "$ms" "< 100" "$(met "$ms" 100)"
done
out=$(python3 "$SRC/bench/bodies.py" "$PORT" continue 1)
read -r status ms <<<"$out"
row "1 MB POST with Expect: first answer" "$status" "100" "$([[ $status == 100 ]] && echo yes || echo NO)"
row "1 MB POST with Expect: 100 after ms" "$ms" "< 100" "$(met "$ms" 100)"
