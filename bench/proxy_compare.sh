#!/usr/bin/env bash
# Side-by-side benchmark of the library's TCP proxy: loopback forwarding
# throughput (one connection, and four at once) and 64-byte round-trip
# latency, straight to the far end, through our proxy (splicing, and with
# DEDOVIZER_PROXY_COPY=1 copying through user space), through haproxy (mode
# tcp, with its default thread count and with one thread) and through socat,
# all in the same run. Installs haproxy and socat from Debian when missing,
# builds the library in Release (cmake --preset release), starts every
# process on ports the OS hands out, runs each figure on each path in turn
# for BENCH_ROUNDS rounds, prints the medians, the ratios ours/peer, the goal
# rows (ours against a direct socket and against the best peer) and copy
# against splice, and stops every process it started, also when interrupted.
#
# Settings (environment):
#   BENCH_BYTES    bytes of each transfer, split over its connections
#                  (default 1073741824, 1 GiB)
#   BENCH_ROUNDS   rounds of every figure (default 3)
#   BENCH_PINGS    timed round trips of the latency figure (default 20000)
#   BENCH_NO_INSTALL=1  skip apt-get; BENCH_NO_BUILD=1  skip the build
#   BENCH_BUILD_DIR  build tree with bench/proxy_peer and bench/proxy_host
#                    (default build/release)
set -uo pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BYTES=${BENCH_BYTES:-1073741824}
ROUNDS=${BENCH_ROUNDS:-3}
PINGS=${BENCH_PINGS:-20000}
BUILD=${BENCH_BUILD_DIR:-$SRC/build/release}
PEER=$BUILD/bench/proxy_peer
HOST=$BUILD/bench/proxy_host
CPUS=$(nproc)

log() { echo "[proxy-bench] $*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# ---- processes: everything started here is stopped on the way out ----

WORK=$(mktemp -d /tmp/dedovizer-proxy-bench.XXXXXX)
STARTED=()
CLIENT=  # the measuring client running now
cleanup() {
  local p
  [[ -n $CLIENT ]] && kill -TERM "$CLIENT" 2>/dev/null
  for p in "${STARTED[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${STARTED[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${STARTED[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until a freshly started process accepts on port (at most 10 s).
wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Runs a program that prints its port on its first line: sets PORT and PID.
start_reporting() {
  local name=$1
  shift
  local out=$WORK/$name.port
  "$@" >"$out" 2>"$WORK/$name.log" &
  PID=$!
  STARTED+=("$PID")
  PORT=
  for _ in $(seq 100); do
    PORT=$(head -n1 "$out" 2>/dev/null)
    [[ -n $PORT ]] && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $PORT ]] || die "$name did not start: $(cat "$WORK/$name.log")"
}

# Runs one measuring client into $WORK/result. It runs in the background and
# is waited for, so that a signal ends the run at once (bash runs traps only
# between commands, and wait is one).
measure() {
  "$@" >"$WORK/result" 2>>"$WORK/client.log" &
  CLIENT=$!
  wait "$CLIENT"
  local rc=$?
  CLIENT=
  return $rc
}

# ---- install and build ----

if [[ -z ${BENCH_NO_INSTALL:-} ]]; then
  if ! command -v haproxy >/dev/null || ! command -v socat >/dev/null; then
    log "installing haproxy and socat"
    SUDO=
    ((EUID == 0)) || SUDO=sudo
    $SUDO apt-get update -qq && $SUDO apt-get install -y -qq haproxy socat >/dev/null ||
      die "apt-get install haproxy socat failed"
  fi
fi
command -v haproxy >/dev/null || die "haproxy is not installed"
command -v socat >/dev/null || die "socat is not installed"

if [[ -z ${BENCH_NO_BUILD:-} ]]; then
  log "building the library in Release"
  (cd "$SRC" && cmake --preset release >/dev/null && cmake --build --preset release --target proxy_peer proxy_host) \
    >"$WORK/build.log" 2>&1 || die "build failed: $(tail -n 20 "$WORK/build.log")"
fi
[[ -x $PEER && -x $HOST ]] || die "no proxy_peer/proxy_host in $BUILD/bench"

# ---- the far end and the four forwarders ----

start_reporting serve "$PEER" serve
TARGET=$PORT
declare -A PORTS=([direct]=$TARGET)

start_reporting ours "$HOST" "$TARGET"
PORTS[ours]=$PORT
DEDOVIZER_PROXY_COPY=1 start_reporting ours-copy "$HOST" "$TARGET"
PORTS[ours-copy]=$PORT

haproxy_config() {
  local port=$1 threads=$2
  cat <<EOF
global
  maxconn 1000
  ${threads:+nbthread $threads}
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
listen forward
  bind 127.0.0.1:$port
  server far 127.0.0.1:$TARGET
EOF
}
for variant in haproxy haproxy-1t; do
  port=$("$PEER" freeport) || die "no free port"
  threads=
  [[ $variant == haproxy-1t ]] && threads=1
  haproxy_config "$port" "$threads" >"$WORK/$variant.cfg"
  haproxy -f "$WORK/$variant.cfg" -db >"$WORK/$variant.log" 2>&1 &
  STARTED+=($!)
  wait_port "$port" $! || die "$variant did not start: $(cat "$WORK/$variant.log")"
  PORTS[$variant]=$port
done

port=$("$PEER" freeport) || die "no free port"
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$TARGET" 2>"$WORK/socat.log" &
STARTED+=($!)
wait_port "$port" $! || die "socat did not start: $(cat "$WORK/socat.log")"
PORTS[socat]=$port

PATHS=(direct ours ours-copy haproxy haproxy-1t socat)
PEERS=(haproxy haproxy-1t socat)
declare -A LABEL=(
  [direct]="direct"
  [ours]="ours (splice)"
  [ours-copy]="ours (copy)"
  [haproxy]="haproxy ($CPUS threads)"
  [haproxy-1t]="haproxy (1 thread)"
  [socat]="socat"
)

# ---- the figures ----

declare -A VALUES  # "path figure" -> values of the rounds, space separated
record() { VALUES["$1 $2"]+="$3 "; }

log "$((BYTES / 1048576)) MiB per transfer, $PINGS round trips, $ROUNDS rounds"
for ((round = 1; round <= ROUNDS; ++round)); do
  for path in "${PATHS[@]}"; do
    port=${PORTS[$path]}
    one=fail four=fail p50=fail p99=fail
    measure "$PEER" send "$port" "$BYTES" 1 && one=$(<"$WORK/result")
    measure "$PEER" send "$port" "$BYTES" 4 && four=$(<"$WORK/result")
    measure "$PEER" ping "$port" "$PINGS" 64 && read -r p50 p99 _ <"$WORK/result"
    log "round $round $path: $one MiB/s, $four MiB/s (4 connections), p50 $p50 us, p99 $p99 us"
    record "$path" one "$one"
    record "$path" four "$four"
    record "$path" p50 "$p50"
    record "$path" p99 "$p99"
  done
done

# The median of the rounds; "fail" when any round failed.
median() {
  local v
  for v in $1; do [[ $v == fail ]] && {
    echo fail
    return
  }; done
  printf '%s\n' $1 | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
ratio() {
  if [[ $1 == fail || $2 == fail ]]; then echo fail; else awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; fi
}

FIGS=(one four p50 p99)
declare -A MED
for path in "${PATHS[@]}"; do
  for f in "${FIGS[@]}"; do MED["$path $f"]=$(median "${VALUES["$path $f"]}"); done
done

echo
echo "TCP forwarding on loopback, $((BYTES / 1048576)) MiB per transfer, median of $ROUNDS rounds, $CPUS CPUs"
printf '%-22s %14s %16s %12s %12s\n' "path" "1 conn MiB/s" "4 conns MiB/s" "RTT p50 us" "RTT p99 us"
for path in "${PATHS[@]}"; do
  printf '%-22s %14s %16s %12s %12s\n' "${LABEL[$path]}" "${MED["$path one"]}" "${MED["$path four"]}" \
    "${MED["$path p50"]}" "${MED["$path p99"]}"
done
echo
echo "ratios ours / peer (throughput: higher is better; round trip: lower is better)"
printf '%-22s %14s %16s %12s %12s\n' "peer" "1 conn" "4 conns" "RTT p50" "RTT p99"
for path in "${PATHS[@]}"; do
  [[ $path == ours || $path == ours-copy ]] && continue
  row=()
  for f in "${FIGS[@]}"; do row+=("$(ratio "${MED["ours $f"]}" "${MED["$path $f"]}")"); done
  printf '%-22s %14s %16s %12s %12s\n' "${LABEL[$path]}" "${row[@]}"
done

# The best peer of each figure: the highest throughput, the lowest round trip.
best() {
  local f=$1 path v b=fail
  for path in "${PEERS[@]}"; do
    v=${MED["$path $f"]}
    [[ $v == fail ]] && continue
    if [[ $b == fail ]]; then
      b=$v
    elif [[ $f == one || $f == four ]]; then
      b=$(awk -v a="$v" -v c="$b" 'BEGIN {print (a > c) ? a : c}')
    else
      b=$(awk -v a="$v" -v c="$b" 'BEGIN {print (a < c) ? a : c}')
    fi
  done
  echo "$b"
}
echo
printf '%-22s %14s %16s %12s %12s\n' "" "1 conn" "4 conns" "RTT p50" "RTT p99"
row=()
for f in "${FIGS[@]}"; do row+=("$(best "$f")"); done
printf '%-22s %14s %16s %12s %12s\n' "best peer" "${row[@]}"
row=()
for f in "${FIGS[@]}"; do row+=("$(ratio "${MED["ours $f"]}" "$(best "$f")")"); done
printf '%-22s %14s %16s %12s %12s\n' "ours / best peer" "${row[@]}"
row=()
for f in "${FIGS[@]}"; do row+=("$(ratio "${MED["ours $f"]}" "${MED["direct $f"]}")"); done
printf '%-22s %14s %16s %12s %12s\n' "ours / direct" "${row[@]}"
row=()
for f in "${FIGS[@]}"; do row+=("$(ratio "${MED["ours-copy $f"]}" "${MED["ours $f"]}")"); done
printf '%-22s %14s %16s %12s %12s\n' "copy / splice" "${row[@]}"

# The goal: throughput at least 0.9 x a direct socket, round trip (p50 and
# p99) no more than the best peer's.
echo
short=0
under() { [[ $1 == fail ]] || awk -v r="$1" -v l="$2" 'BEGIN {exit !(r < l)}'; }
for f in one four; do
  r=$(ratio "${MED["ours $f"]}" "${MED["direct $f"]}")
  if under "$r" 0.9; then
    echo "SHORT: throughput ($f) against a direct socket: $r (goal 0.90)"
    short=1
  fi
done
for f in p50 p99; do
  r=$(ratio "$(best "$f")" "${MED["ours $f"]}")
  if under "$r" 1; then
    echo "SHORT: round trip $f against the best peer's: $(ratio "${MED["ours $f"]}" "$(best "$f")")"
    short=1
  fi
done
((short)) || echo "goal met: throughput at least 0.9 x a direct socket, round trip no more than the best peer's"
