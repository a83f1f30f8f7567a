#!/usr/bin/env bash
# Two server processes on free loopback ports with haproxy in front of them
# (haproxy.cfg.in next to this script), and the checks a balancer needs:
# haproxy's health checks on /healthz see both up, requests through it reach
# both, and a run of requests across one backend's stop has no failure. With
# the demo also: each viewer's address in /api/stats is the client's own
# (curl from 127.0.0.2 with a fixed source port), not haproxy's, and the
# draining process keeps its viewer fed until its deadline while the other
# one goes on.
#
#   balancer.sh plain            two Python backends (plain_backend.py) and
#                                no PROXY header: proves haproxy and this
#                                script
#   balancer.sh demo BUILD_DIR   two dedovizer-demo processes with
#                                --proxy-protocol behind send-proxy-v2
#   add --serve to start them, print the ports and wait for Ctrl-C instead
#   of running the checks
#
# Exit 0: every check passed; 1: one failed; 77: haproxy, curl or the
# demo's balancer options are missing. DRAIN_SECONDS sets the demo's drain
# deadline (default 4); PLAIN_NOTICE how long a plain backend goes on
# accepting after its /healthz turned 503 (default 1.5 s).
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
MODE=${1:-}
BUILD=""
SERVE=0
shift || true
if [[ $MODE == demo ]]; then
  BUILD=${1:?usage: balancer.sh demo BUILD_DIR [--serve]}
  shift
fi
[[ ${1:-} == --serve ]] && SERVE=1
if [[ $MODE != plain && $MODE != demo ]]; then
  echo "usage: balancer.sh plain|demo BUILD_DIR [--serve]" >&2
  exit 2
fi
DRAIN=${DRAIN_SECONDS:-4}
PY=/usr/bin/python3
DEMO=$BUILD/examples/dedovizer-demo

for tool in haproxy curl "$PY"; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (apt-get install -y haproxy curl python3): skipped"
    exit 77
  fi
done
if [[ $MODE == demo ]]; then
  if [[ ! -x $DEMO ]]; then
    echo "$DEMO is not built: skipped"
    exit 77
  fi
  help=$("$DEMO" --help 2>&1)
  for option in --proxy-protocol --drain-seconds; do
    if ! grep -q -- "$option" <<<"$help"; then
      echo "the demo has no $option yet: skipped"
      exit 77
    fi
  done
fi

WORK=$(mktemp -d /tmp/balancer.XXXXXX)
PIDS=()  # every process this script started, killed by id on exit
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

FAILED=0
check() {  # check TEXT COMMAND...: runs the command, prints ok/FAIL
  if "${@:2}"; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    FAILED=$((FAILED + 1))
  fi
}

# Ports that are free right now, held all at once so they differ.
read -r FRONT_PORT STATS_PORT PORT_A PORT_B < <($PY -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

# The backends: a and b.
declare -A PID PORT
PORT[a]=$PORT_A
PORT[b]=$PORT_B
start_backend() {
  local name=$1 port=${PORT[$1]}
  if [[ $MODE == plain ]]; then
    mkdir -p "$WORK/web-$name"
    echo ok >"$WORK/web-$name/healthz"
    echo "$name" >"$WORK/web-$name/whoami"
    $PY "$HERE/plain_backend.py" "$port" "$WORK/web-$name" "${PLAIN_NOTICE:-1.5}" >"$WORK/$name.log" 2>&1 &
  else
    XDG_STATE_HOME=$WORK/state-$name "$DEMO" --http-port "$port" --https-port 0 --diag-port 0 \
      --proxy-protocol --drain-seconds "$DRAIN" >"$WORK/$name.log" 2>&1 &
  fi
  PID[$name]=$!
  PIDS+=("$!")
}
start_backend a
start_backend b

PROXY_OPTIONS=""
[[ $MODE == demo ]] && PROXY_OPTIONS="send-proxy-v2 check-send-proxy"
sed -e "s|@WORK@|$WORK|g" -e "s|@FRONT_PORT@|$FRONT_PORT|g" -e "s|@STATS_PORT@|$STATS_PORT|g" \
  -e "s|@PORT_A@|$PORT_A|g" -e "s|@PORT_B@|$PORT_B|g" -e "s|@PROXY_OPTIONS@|$PROXY_OPTIONS|g" \
  "$HERE/haproxy.cfg.in" >"$WORK/haproxy.cfg"
if ! haproxy -c -q -f "$WORK/haproxy.cfg"; then
  echo "FAIL haproxy refuses the configuration"
  exit 1
fi
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
PIDS+=("$!")

# haproxy's view of backend $1: UP, DOWN, "UP 1/2", ... from its stats.
status() {
  curl -s --max-time 2 "http://127.0.0.1:$STATS_PORT/stats;csv" |
    awk -F, -v s="$1" '$1 == "servers" && $2 == s { print $18 }'
}
# Waits up to $3 seconds for backend $1's status to start with $2.
wait_status() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    [[ $(status "$1") == "$2"* ]] && return 0
    sleep 0.1
  done
  echo "     backend $1 is \"$(status "$1")\", not $2, after $3 s" >&2
  return 1
}
front() {  # front PATH [curl options]: the body through the balancer
  curl -s --max-time 5 --fail "${@:2}" "http://127.0.0.1:$FRONT_PORT$1"
}
direct() {  # direct NAME PATH: the body from one backend, with a v1 header
  local opts=()
  [[ $MODE == demo ]] && opts=(--haproxy-protocol)
  curl -s --max-time 5 --fail "${opts[@]}" "http://127.0.0.1:${PORT[$1]}$2"
}

check "health checks on /healthz see both backends up" \
  eval 'wait_status a UP 15 && wait_status b UP 15'

if ((SERVE)); then
  echo "front http://127.0.0.1:$FRONT_PORT/  stats http://127.0.0.1:$STATS_PORT/stats"
  echo "backend a 127.0.0.1:$PORT_A (pid ${PID[a]}), b 127.0.0.1:$PORT_B (pid ${PID[b]}); Ctrl-C ends"
  wait "${PID[a]}" "${PID[b]}"
  exit 0
fi

# Which backend answered: plain backends say their name; a demo viewer is
# found in one backend's /api/stats by its client address and port.
if [[ $MODE == plain ]]; then
  served=$(for _ in 1 2 3 4 5 6; do front /whoami; done | sort -u | tr '\n' ' ')
  check "requests through the balancer reach both backends (got: $served)" test "$served" == "a b "
else
  # Two MJPEG viewers from 127.0.0.2, one per backend by round robin.
  for port in 40001 40002; do
    curl -s -N --interface 127.0.0.2 --local-port "$port" -o "$WORK/viewer-$port" \
      "http://127.0.0.1:$FRONT_PORT/stream.mjpg" &
    PIDS+=("$!")
  done
  holder() {  # holder PORT: the backend that lists the viewer 127.0.0.2:PORT
    local name
    for name in a b; do
      direct "$name" /api/stats | grep -q "\"127.0.0.2:$1\"" && echo "$name"
    done
  }
  wait_holders() {
    local deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
      HOLDER1=$(holder 40001)
      HOLDER2=$(holder 40002)
      [[ -n $HOLDER1 && -n $HOLDER2 && $HOLDER1 != "$HOLDER2" ]] && return 0
      sleep 0.2
    done
    echo "     viewer 40001 on \"$HOLDER1\", 40002 on \"$HOLDER2\"" >&2
    return 1
  }
  check "each backend lists one viewer, with the client's address 127.0.0.2 and port" wait_holders
fi

# A run of requests across the stop of backend a: none may fail. (Not
# /healthz: a draining backend answers it 503 on purpose.)
LOAD_PATH=/whoami
[[ $MODE == demo ]] && LOAD_PATH=/api/stats
load_run() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    curl -s -o /dev/null --max-time 5 -w '%{http_code}\n' "http://127.0.0.1:$FRONT_PORT$LOAD_PATH"
  done >"$WORK/codes"
}
load_run $((DRAIN + 3)) &
LOAD=$!
sleep 1
kill -TERM "${PID[a]}"
STOPPED_MS=$(date +%s%3N)

if [[ $MODE == demo ]]; then
  # The viewer on a keeps receiving while a drains.
  size() { stat -c %s "$1" 2>/dev/null || echo 0; }
  drained=$([[ $HOLDER1 == a ]] && echo 40001 || echo 40002)
  other=$([[ $HOLDER1 == a ]] && echo 40002 || echo 40001)
  sleep 1
  early=$(size "$WORK/viewer-$drained")
  sleep $((DRAIN > 2 ? DRAIN - 2 : 0))
  late=$(size "$WORK/viewer-$drained")
  check "the draining backend's viewer still receives before the deadline ($early -> $late bytes)" \
    test "$late" -gt "$early"
fi
check "backend a is out of the balancer after its stop" wait_status a DOWN $((DRAIN + 5))
wait "$LOAD"
total=$(wc -l <"$WORK/codes")
bad=$(grep -vc '^200$' "$WORK/codes")
check "a run of $total requests across the stop has no failure ($bad failed)" test "$bad" -eq 0
if [[ $MODE == demo ]]; then
  # Its deadline is the 1 s notice and the drain after the signal; the
  # process then has 3 s to end (a sanitizer build on a busy machine).
  left_ms=$(((1 + DRAIN + 3) * 1000 - ($(date +%s%3N) - STOPPED_MS)))
  ((left_ms > 100)) || left_ms=100
  check "backend a ends by its drain deadline" \
    timeout "$((left_ms / 1000)).$(printf %03d $((left_ms % 1000)))" \
    tail -s 0.1 --pid="${PID[a]}" -f /dev/null
  before=$(size "$WORK/viewer-$other")
  sleep 1
  check "the other backend's viewer goes on" test "$(size "$WORK/viewer-$other")" -gt "$before"
fi
served=$(for _ in 1 2 3 4 5; do front "$LOAD_PATH" >/dev/null && echo ok; done | wc -l)
check "after the stop every request is served by b ($served of 5)" test "$served" -eq 5

((FAILED == 0)) && echo "all checks passed" || echo "$FAILED check(s) failed"
((FAILED == 0))
