#!/usr/bin/env bash
# Hostile and careless clients against one hello_server with an HTTP and an
# HTTPS listener (TLS live-session limit 64), all at once for HOSTILE_SECONDS:
# slow-head connections on HTTP (one byte every few seconds, reopened when
# closed), silent TCP connections to the HTTPS port (reopened when dropped),
# and a stream of chunked POSTs to a route that answers without reading the
# body (whole, malformed chunk sizes, stopped halfway, large) on both ports.
# Meanwhile a well-behaved client makes new-connection requests on each
# listener and records their latency; the server's descriptors and RSS are
# read before, during and HOSTILE_SETTLE seconds after the attack. Prints
# rows in bench/run's table style and stops every process it started, also
# when interrupted. The clients are bench/hostile/clients.py (python3 only).
# Then three TLS phases, each measured by the same well-behaved client: kept
# clients and stream viewers beyond a second server's small TLS limit, and a
# flood of half-open handshakes on the first server.
#
# Settings (environment):
#   HOSTILE_SECONDS        length of the attack (default 60)
#   HOSTILE_SLOW           slow-head connections (1000)
#   HOSTILE_SLOW_INTERVAL  seconds between two bytes of a slow head (2)
#   HOSTILE_SILENT         silent connections to the HTTPS port (100)
#   HOSTILE_CHUNKED_RATE   chunked POSTs a second, both ports together (20)
#   HOSTILE_RATE           well-behaved requests a second per listener (50)
#   HOSTILE_TLS_LIMIT      the TLS listener's live-session limit (64)
#   HOSTILE_SETTLE         seconds from the attack's end to the last reading (10)
#   HOSTILE_TLS_SECONDS    length of each TLS phase (15)
#   HOSTILE_GOAL_LIMIT     TLS limit of the second server, kept and viewers phases (16)
#   HOSTILE_KEPT           kept-alive TLS clients beyond that limit (40)
#   HOSTILE_KEPT_INTERVAL  seconds between two requests of a kept client (2)
#   HOSTILE_VIEWERS        TLS viewers of /stream.mjpg beyond that limit (20)
#   HOSTILE_HALFOPEN       connections that send a ClientHello and stop (500)
#   HOSTILE_ROWS_ONLY=1    print only the table rows (bench/run uses this)
#   HOSTILE_KEEP=1         keep the work folder (every request's latency in
#                          http.lat and https.lat, the server's output)
#   BENCH_NO_INSTALL=1  skip apt-get; BENCH_NO_BUILD=1  skip the build
#   BENCH_BUILD_DIR  build tree with bench/hello_server (build/release)
set -uo pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECS=${HOSTILE_SECONDS:-60}
SLOW_N=${HOSTILE_SLOW:-1000}
SLOW_INTERVAL=${HOSTILE_SLOW_INTERVAL:-2}
SILENT_N=${HOSTILE_SILENT:-100}
CHUNKED_RATE=${HOSTILE_CHUNKED_RATE:-20}
RATE=${HOSTILE_RATE:-50}
TLS_LIMIT=${HOSTILE_TLS_LIMIT:-64}
SETTLE=${HOSTILE_SETTLE:-10}
TLS_SECS=${HOSTILE_TLS_SECONDS:-15}
GOAL_LIMIT=${HOSTILE_GOAL_LIMIT:-16}
KEPT_N=${HOSTILE_KEPT:-40}
KEPT_INTERVAL=${HOSTILE_KEPT_INTERVAL:-2}
VIEWERS_N=${HOSTILE_VIEWERS:-20}
HALFOPEN_N=${HOSTILE_HALFOPEN:-500}
BUILD=${BENCH_BUILD_DIR:-$SRC/build/release}
CLIENTS=$SRC/bench/hostile/clients.py
WARMUP=2

log() { echo "[hostile] $*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# ---- processes: everything started here is stopped on the way out ----

# STARTED holds the server and the clients not yet waited for (a waited-for
# id may belong to another process by then).
WORK=$(mktemp -d /tmp/dedovizer-hostile.XXXXXX)
STARTED=()
CLIENT_PIDS=()
cleanup() {
  local p all=("${STARTED[@]}" "${CLIENT_PIDS[@]}")
  for p in "${all[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${all[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${all[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [[ -n ${HOSTILE_KEEP:-} ]]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- install and build (as bench/run does) ----

if [[ -z ${BENCH_NO_INSTALL:-} ]]; then
  bash "$SRC/scripts/deps.sh" openssl python3 >&2 || die "package installation failed"
fi
for tool in python3 openssl cmake; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
if [[ -z ${BENCH_NO_BUILD:-} ]]; then
  log "building hello_server in Release ($BUILD)"
  (cd "$SRC" && cmake --preset release -DDEDOVIZER_EXAMPLES=OFF >"$WORK/cmake.log" 2>&1 &&
    cmake --build --preset release --target hello_server >>"$WORK/cmake.log" 2>&1) ||
    { tail -30 "$WORK/cmake.log" >&2; die "the build failed"; }
fi
[[ -x $BUILD/bench/hello_server ]] || die "no $BUILD/bench/hello_server"

# ---- the server ----

ulimit -n "$(ulimit -Hn)" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 >/dev/null 2>&1 || die "no test certificate"
"$BUILD/bench/hello_server" --port 0 --tls-port 0 --cert "$WORK/cert.pem" --key "$WORK/key.pem" \
  --tls-limit "$TLS_LIMIT" >"$WORK/server.log" 2>&1 &
SERVER=$!
STARTED+=("$SERVER")
READY=
for _ in $(seq 200); do
  READY=$(grep -m1 '^ready ' "$WORK/server.log")
  [[ -n $READY ]] && break
  kill -0 "$SERVER" 2>/dev/null || break
  sleep 0.05
done
[[ -n $READY ]] || { cat "$WORK/server.log" >&2; die "hello_server did not start"; }
HTTP_PORT=$(sed -n 's/.*http=\([0-9]*\).*/\1/p' <<<"$READY")
HTTPS_PORT=$(sed -n 's/.*https=\([0-9]*\).*/\1/p' <<<"$READY")
log "server up: http $HTTP_PORT, https $HTTPS_PORT, TLS limit $TLS_LIMIT (pid $SERVER)"

# shellcheck disable=SC2012  # descriptor names are numbers
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
# One field of the JSON summary line in a client's output file.
jget() {
  python3 -c 'import json, sys
v = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1]).get(sys.argv[2])
print("-" if v is None else v)' "$1" "$2" 2>/dev/null || echo "-"
}

# Runs a client in the background with its output in $WORK/NAME.out.
client() {
  local name=$1
  shift
  python3 "$CLIENTS" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  CLIENT_PIDS+=("$!")
}
# Waits for the clients started since the last call, at most $1 seconds
# (then stops them); with SAMPLE set, reads the server's descriptors and RSS
# into $WORK/samples every second meanwhile.
wait_clients() {
  local until=$(($(date +%s) + $1)) p alive
  while :; do
    alive=0
    for p in "${CLIENT_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    (($(date +%s) < until)) || { log "clients still running after $1 s: stopping them"; break; }
    [[ -n ${SAMPLE:-} ]] && echo "$(fds "$SERVER") $(rss_kib "$SERVER")" >>"$WORK/samples"
    sleep 1
  done
  for p in "${CLIENT_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${CLIENT_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  CLIENT_PIDS=()
}

# ---- warm-up and baseline ----

# The warm-up makes the server take its one-time allocations (TLS context,
# first sessions, thread stacks) before the baseline is read.
client warm_http measure "$HTTP_PORT" --seconds "$WARMUP" --rate "$RATE" --out "$WORK/warm_http.lat"
client warm_https measure "$HTTPS_PORT" --tls --seconds "$WARMUP" --rate "$RATE" --out "$WORK/warm_https.lat"
wait_clients $((WARMUP + 30))
for w in warm_http warm_https; do
  [[ $(jget "$WORK/$w.out" failed) == 0 ]] || {
    cat "$WORK/$w.out" "$WORK/$w.err" >&2
    die "the well-behaved client fails without an attack ($w)"
  }
done
sleep 1
FD0=$(fds "$SERVER")
RSS0=$(rss_kib "$SERVER")
log "baseline: $FD0 descriptors, RSS $RSS0 KiB"

# ---- the attack, with the well-behaved client measuring ----

log "attack for $SECS s: $SLOW_N slow heads, $SILENT_N silent TLS connections, $CHUNKED_RATE chunked POSTs/s"
client slow slow "$HTTP_PORT" --conns "$SLOW_N" --interval "$SLOW_INTERVAL" --seconds "$SECS"
client silent silent "$HTTPS_PORT" --conns "$SILENT_N" --seconds "$SECS"
client chunked chunked "$HTTP_PORT" "$HTTPS_PORT" --rate "$CHUNKED_RATE" --seconds "$SECS"
client meas_http measure "$HTTP_PORT" --seconds "$SECS" --rate "$RATE" --out "$WORK/http.lat"
client meas_https measure "$HTTPS_PORT" --tls --seconds "$SECS" --rate "$RATE" --out "$WORK/https.lat"
: >"$WORK/samples"
SAMPLE=1 wait_clients $((SECS + 60))
log "attack over"
for c in slow silent chunked meas_http meas_https; do
  log "$c: $(tail -1 "$WORK/$c.out" 2>/dev/null)"
  [[ -s $WORK/$c.err ]] && log "$c stderr: $(tail -3 "$WORK/$c.err" | tr '\n' ' ')"
done
FD_MAX=$(awk 'BEGIN {m = 0} $1 > m {m = $1} END {print m}' "$WORK/samples")
RSS_MAX=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$WORK/samples")
log "during: at most $FD_MAX descriptors, RSS at most $RSS_MAX KiB"

sleep "$SETTLE"
if kill -0 "$SERVER" 2>/dev/null; then
  FD1=$(fds "$SERVER")
  RSS1=$(rss_kib "$SERVER")
  log "$SETTLE s after: $FD1 descriptors, RSS $RSS1 KiB"
else
  FD1=fail RSS1=fail
  log "the server exited: $(tail -5 "$WORK/server.log" | tr '\n' ' ')"
fi

# ---- TLS limits: kept clients and viewers beyond the limit, a half-open flood ----

# A second server with a small TLS limit for the first two phases; the flood
# goes to the first one (limit $TLS_LIMIT).
"$BUILD/bench/hello_server" --port 0 --tls-port 0 --cert "$WORK/cert.pem" --key "$WORK/key.pem" \
  --tls-limit "$GOAL_LIMIT" >"$WORK/server2.log" 2>&1 &
SERVER2=$!
STARTED+=("$SERVER2")
READY2=
for _ in $(seq 200); do
  READY2=$(grep -m1 '^ready ' "$WORK/server2.log")
  [[ -n $READY2 ]] && break
  kill -0 "$SERVER2" 2>/dev/null || break
  sleep 0.05
done
[[ -n $READY2 ]] || { cat "$WORK/server2.log" >&2; die "the second hello_server did not start"; }
HTTP2=$(sed -n 's/.*http=\([0-9]*\).*/\1/p' <<<"$READY2")
HTTPS2=$(sed -n 's/.*https=\([0-9]*\).*/\1/p' <<<"$READY2")
log "second server: http $HTTP2, https $HTTPS2, TLS limit $GOAL_LIMIT (pid $SERVER2)"

# One phase: the attacker (client mode and arguments after the name) for
# TLS_SECS seconds while the well-behaved client measures both listeners of
# the same server, starting a second after the attacker.
tls_phase() {
  local name=$1 http=$2 https=$3
  shift 3
  log "TLS phase $name: $* for $TLS_SECS s"
  client "$name" "$@" --seconds "$((TLS_SECS + 2))"
  sleep 1
  client "${name}_http" measure "$http" --seconds "$TLS_SECS" --rate "$RATE" --out "$WORK/${name}_http.lat"
  client "${name}_https" measure "$https" --tls --refused-ok --seconds "$TLS_SECS" --rate "$RATE" \
    --out "$WORK/${name}_https.lat"
  wait_clients $((TLS_SECS + 60))
  for c in "$name" "${name}_http" "${name}_https"; do
    log "$c: $(tail -1 "$WORK/$c.out" 2>/dev/null)"
    [[ -s $WORK/$c.err ]] && log "$c stderr: $(tail -3 "$WORK/$c.err" | tr '\n' ' ')"
  done
}
if kill -0 "$SERVER" 2>/dev/null; then
  tls_phase kept "$HTTP2" "$HTTPS2" kept "$HTTPS2" --tls --conns "$KEPT_N" --interval "$KEPT_INTERVAL"
  tls_phase viewers "$HTTP2" "$HTTPS2" viewers "$HTTPS2" --tls --conns "$VIEWERS_N"
  tls_phase halfopen "$HTTP_PORT" "$HTTPS_PORT" halfopen "$HTTPS_PORT" --conns "$HALFOPEN_N"
fi
kill -TERM "$SERVER2" 2>/dev/null
wait "$SERVER2" 2>/dev/null

# The server ends here, so that what it prints on the way out (a sanitizer's
# report, for one) reaches the log before the work folder goes.
kill -TERM "$SERVER" 2>/dev/null
for _ in $(seq 100); do
  [[ $(awk '{print $3}' "/proc/$SERVER/stat" 2>/dev/null) =~ ^(Z|)$ ]] && break
  sleep 0.1
done
kill -KILL "$SERVER" 2>/dev/null  # a zombie by now, unless it hung
wait "$SERVER" 2>/dev/null
SERVER_RC=$?
STARTED=()
((SERVER_RC == 0)) || log "the server ended with status $SERVER_RC"
if (($(grep -vc '^ready ' "$WORK/server.log") > 0)); then
  log "the server printed (last 20 lines):"
  grep -v '^ready ' "$WORK/server.log" | tail -20 >&2
fi

# ---- rows ----

isnum() { [[ $1 =~ ^[0-9.]+$ ]]; }
fmt() {
  isnum "$1" || { echo "$1"; return; }
  awk -v v="$1" 'BEGIN { if (v >= 100) printf "%.0f", v; else if (v >= 10) printf "%.1f", v; else printf "%.2f", v }'
}
# met: "yes" when $1 $2 $3 holds (lt, le, eq), SHORT otherwise.
met() {
  if ! isnum "$1" || ! isnum "$3"; then
    echo "SHORT ($1)"
    return
  fi
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    ok = (op == "lt") ? (a < b) : (op == "le") ? (a <= b) : (a == b); print ok ? "yes" : "SHORT" }'
}
row() { echo "| hostile: $1 | $2 | - | - | - | - | $3 | $4 |"; }
mib() { isnum "$1" && awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}' || echo "$1"; }

P99H=$(jget "$WORK/meas_http.out" p99)
P99S=$(jget "$WORK/meas_https.out" p99)
RSS_RATIO=fail
isnum "$RSS1" && isnum "$RSS0" && RSS_RATIO=$(awk -v a="$RSS1" -v b="$RSS0" 'BEGIN {printf "%.3f", a / b}')
ROWS=(
  "$(row "new-connection p99 HTTP, ms" "$(fmt "$P99H")" "< 50" "$(met "$P99H" lt 50)")"
  "$(row "new-connection p99 HTTPS, ms" "$(fmt "$P99S")" "< 100" "$(met "$P99S" lt 100)")"
  "$(row "new-connection p50 / max HTTP, ms" \
    "$(fmt "$(jget "$WORK/meas_http.out" p50)") / $(fmt "$(jget "$WORK/meas_http.out" max)")" reported "")"
  "$(row "new-connection p50 / max HTTPS, ms" \
    "$(fmt "$(jget "$WORK/meas_https.out" p50)") / $(fmt "$(jget "$WORK/meas_https.out" max)")" reported "")"
  "$(row "well-behaved requests failed, HTTP / HTTPS" \
    "$(jget "$WORK/meas_http.out" failed) of $(jget "$WORK/meas_http.out" requests) / $(jget "$WORK/meas_https.out" failed) of $(jget "$WORK/meas_https.out" requests)" \
    reported "")"
  "$(row "descriptors during the attack, most" "$FD_MAX (baseline $FD0)" reported "")"
  "$(row "descriptors $SETTLE s after, vs baseline" "$FD1 (baseline $FD0)" "= baseline" \
    "$(met "$FD1" le "$FD0")")"
  "$(row "RSS during the attack, most, MiB" "$(mib "$RSS_MAX") (baseline $(mib "$RSS0"))" reported "")"
  "$(row "RSS $SETTLE s after, vs baseline" "$RSS_RATIO x ($(mib "$RSS1") of $(mib "$RSS0") MiB)" "<= 1.05 x" \
    "$(met "$RSS_RATIO" le 1.05)")"
)
# The TLS phases: the good client's p99 and failures on both listeners.
# both: "yes" when both of its arguments are.
both() { [[ $1 == yes && $2 == yes ]] && echo yes || echo SHORT; }
# tls_rows NAME LABEL MAX_GOAL REFUSALS_OK: HTTPS max under MAX_GOAL ms and
# no failure (refusals counted as failures unless REFUSALS_OK), HTTP p99
# under 10 ms with no failure.
tls_rows() {
  local name=$1 label=$2 max_goal=$3 refusals_ok=$4 f=$WORK/${1}_https.out h=$WORK/${1}_http.out
  local max failed refused p99h bad goal
  max=$(jget "$f" max)
  failed=$(jget "$f" failed)
  refused=$(jget "$f" refused)
  p99h=$(jget "$h" p99)
  bad=$failed goal="0 failed or refused"
  if ((refusals_ok)); then
    goal="0 failed (refusals allowed)"
  elif isnum "$failed" && isnum "$refused"; then
    bad=$((failed + refused))
  fi
  ROWS+=("$(row "$label: HTTPS p99 / max, ms" "$(fmt "$(jget "$f" p99)") / $(fmt "$max")" \
    "max < $max_goal" "$(met "$max" lt "$max_goal")")")
  ROWS+=("$(row "$label: HTTPS failed, refused" "$failed, $refused of $(jget "$f" requests)" "$goal" \
    "$(met "$bad" eq 0)")")
  ROWS+=("$(row "$label: HTTP p99 / max, ms" \
    "$(fmt "$p99h") / $(fmt "$(jget "$h" max)"), $(jget "$h" failed) failed" "p99 < 10, 0 failed" \
    "$(both "$(met "$p99h" lt 10)" "$(met "$(jget "$h" failed)" eq 0)")")")
}
tls_rows kept "$KEPT_N kept TLS clients, limit $GOAL_LIMIT" 1000 0
tls_rows viewers "$VIEWERS_N TLS viewers, limit $GOAL_LIMIT" 1000 1
tls_rows halfopen "$HALFOPEN_N half-open TLS handshakes, limit $TLS_LIMIT" 5000 0

if [[ -n ${HOSTILE_ROWS_ONLY:-} ]]; then
  printf '%s\n' "${ROWS[@]}"
  exit 0
fi
CPU=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo
echo "Machine: $(nproc) CPUs, $CPU, Linux $(uname -r); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "Attack: ${SECS}s; $SLOW_N slow heads (a byte every ${SLOW_INTERVAL}s), $SILENT_N silent TLS connections," \
  "$CHUNKED_RATE chunked POSTs/s; well-behaved client $RATE new connections/s per listener; TLS limit $TLS_LIMIT." \
  "TLS phases, ${TLS_SECS}s each: $KEPT_N kept clients (a request every ${KEPT_INTERVAL}s) and $VIEWERS_N viewers" \
  "against a second server with TLS limit $GOAL_LIMIT; $HALFOPEN_N half-open handshakes against the first."
echo
echo "| figure | ours | nginx | civetweb | libmicrohttpd | plain TCP | goal | met |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${ROWS[@]}"
echo
echo "SHORT: ours misses the goal. A failed well-behaved request counts as 5000 ms in the percentiles;"
echo "a refused one (closed by the server before any answer) as the time it took."
