#!/usr/bin/env bash
# Starts the built dedovizer-demo on free ports and tries it with real
# clients: curl (gzip, HTTPS with the generated certificate, path escapes),
# dedovizer-get (files, exit codes, a packet stream), Python's websockets,
# ffmpeg's MJPEG demuxer, dedovizer-logcat on the remote log, fifty MJPEG
# viewers at once, headless Chromium, and a clean stop on SIGTERM.
# Usage: demo_clients_test.sh BUILD_DIR SOURCE_DIR (exit 77: not built here)
set -uo pipefail

BUILD=${1:?build dir}
SOURCE=${2:?source dir}
BIN=$BUILD/examples
PY=/usr/bin/python3
HELPERS=$SOURCE/tests/demo

if [[ ! -x $BIN/dedovizer-demo || ! -x $BIN/dedovizer-get || ! -x $BIN/dedovizer-logcat ]]; then
  echo "the demo programs are not built in $BUILD (DEDOVIZER_EXAMPLES=OFF): skipped"
  exit 77
fi

# ---- tools the checks drive; installed from Debian when missing ----
install_missing() {
  local missing=()
  command -v curl >/dev/null || missing+=(curl)
  command -v ffmpeg >/dev/null || missing+=(ffmpeg)
  command -v chromium >/dev/null || missing+=(chromium)
  [[ -x $PY ]] && $PY -c 'import websockets' 2>/dev/null || missing+=(python3 python3-websockets)
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing ${missing[*]}"
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}
install_missing || echo "could not install every tool; the checks that need them fail"

WORK=$(mktemp -d /tmp/demo-clients.XXXXXX)
DEMO_PID=""
LOGCAT_PID=""
cleanup() {
  [[ -n $LOGCAT_PID ]] && kill "$LOGCAT_PID" 2>/dev/null && wait "$LOGCAT_PID" 2>/dev/null
  [[ -n $DEMO_PID ]] && kill -KILL "$DEMO_PID" 2>/dev/null && wait "$DEMO_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_line() {
  timeout "$2" grep -q -m1 -- "$3" <(tail -n +1 -f --pid=$$ "$1" 2>/dev/null) 2>/dev/null
}

read -r HTTP HTTPS DIAG PROXY < <($PY -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

# A web folder with traps around it: a file outside, links leading out and
# one leading to a file inside.
cp -r "$SOURCE/examples/demo/web" "$WORK/web"
echo "secret-outside-$$" > "$WORK/secret.txt"
echo "hidden-$$" > "$WORK/web/.hidden"
ln -s ../secret.txt "$WORK/web/escape.txt"
ln -s / "$WORK/web/root"
ln -s index.html "$WORK/web/inside.html"
mkdir "$WORK/web/sub"

export XDG_STATE_HOME=$WORK/state
# Made here: the background job's redirection may come after wait_line's tail.
: > "$WORK/demo.out"
"$BIN/dedovizer-demo" --http-port "$HTTP" --https-port "$HTTPS" --diag-port "$DIAG" --web "$WORK/web" \
  --proxy "$PROXY:127.0.0.1:$HTTP" > "$WORK/demo.out" 2>&1 &
DEMO_PID=$!
wait_line "$WORK/demo.out" 20 "Press Ctrl-C"
rc=$?
if [[ $rc != 0 ]]; then
  state=exited
  kill -0 "$DEMO_PID" 2>/dev/null && state=running
  echo "the demo did not start (wait status $rc, demo $state, ports $HTTP $HTTPS $DIAG $PROXY):"
  cat "$WORK/demo.out"
  exit 1
fi
BASE=http://127.0.0.1:$HTTP
CERT=$XDG_STATE_HOME/dedovizer-demo/cert.pem

PASSED=0
FAILED=0
check() {
  local name=$1
  shift
  local log=$WORK/check.log
  if "$@" > "$log" 2>&1; then
    PASSED=$((PASSED + 1))
    echo "ok   - $name"
    # A check's first line of output, when it has one, is its summary.
    [[ -s $log ]] && head -1 "$log" | sed 's/^/       /'
  else
    FAILED=$((FAILED + 1))
    echo "FAIL - $name"
    sed 's/^/       /' "$log"
  fi
}

# ---- the certificate folder ----
state_folder() {
  local dir=$XDG_STATE_HOME/dedovizer-demo
  [[ $(stat -c %a "$dir") == 700 ]] || { echo "folder mode $(stat -c %a "$dir")"; return 1; }
  [[ $(stat -c %a "$dir/key.pem") == 600 ]] || { echo "key mode $(stat -c %a "$dir/key.pem")"; return 1; }
  [[ $(stat -c %a "$dir/diag.netrc") == 600 ]] || { echo "secret mode $(stat -c %a "$dir/diag.netrc")"; return 1; }
  grep -q "self-signed for localhost, made now in $dir" "$WORK/demo.out" || { echo "the demo did not say so"; return 1; }
}

# ---- curl ----
curl_gzip() {
  local f
  for f in app.js style.css index.html; do
    local head
    head=$(curl -sS --compressed -D - -o "$WORK/got" "$BASE/$f") || return 1
    grep -qi '^content-encoding: gzip' <<<"$head" || { echo "$f: not compressed"; echo "$head"; return 1; }
    cmp "$WORK/got" "$WORK/web/$f" || { echo "$f: decoded body differs"; return 1; }
  done
}

curl_https() {
  curl -sS --fail --cacert "$CERT" -o "$WORK/got" "https://localhost:$HTTPS/" || return 1
  cmp "$WORK/got" "$WORK/web/index.html" || return 1
  # Without the certificate the client must refuse the self-signed server.
  if curl -sS -o /dev/null "https://localhost:$HTTPS/" 2>/dev/null; then
    echo "accepted without --cacert"
    return 1
  fi
}

curl_escapes() {
  local secret="secret-outside-$$"
  local paths=(
    "/../secret.txt" "/..%2fsecret.txt" "/%2e%2e/secret.txt" "/%2E%2E%2Fsecret.txt" "/.%2e/secret.txt"
    "/sub/../../secret.txt" "/sub/%2e%2e/%2e%2e/secret.txt" "/..%5csecret.txt" '/..\secret.txt'
    "/escape.txt" "/root/etc/passwd" "/root/" "//etc/passwd" "/%2fetc%2fpasswd" "/etc/passwd"
    "/index.html%00.png" "/%00" "/.hidden" "/%2ehidden" "/sub/" "/sub" "/missing.html" "/%zz" "/%2"
  )
  local p code bad=0
  for p in "${paths[@]}"; do
    code=$(curl -sS --path-as-is -o "$WORK/got" -w '%{http_code}' "$BASE$p") || { echo "$p: no answer"; bad=1; continue; }
    if [[ $code != 404 && $code != 400 ]] || grep -qe "$secret" -e "hidden-$$" -e "root:" "$WORK/got"; then
      echo "$p: $code"
      bad=1
    fi
  done
  # Targets that are not a path from the root.
  for p in "http://x/../secret.txt" "secret.txt" "*"; do
    code=$(curl -sS --request-target "$p" -o "$WORK/got" -w '%{http_code}' "$BASE/") || { bad=1; continue; }
    [[ $code == 404 || $code == 400 ]] || { echo "target $p: $code"; bad=1; }
  done
  # The controls: files inside are served, a link inside to inside too.
  for p in /index.html /inside.html; do
    code=$(curl -sS -o /dev/null -w '%{http_code}' "$BASE$p")
    [[ $code == 200 ]] || { echo "$p: $code"; bad=1; }
  done
  return $bad
}

# ---- both families, and a proxy in front of the demo ----
ipv6_and_proxy() {
  if $PY -c 'import socket; socket.create_connection(("::1", '"$HTTP"'), timeout=5)' 2>/dev/null; then
    curl -sS --fail -o "$WORK/got" "http://[::1]:$HTTP/index.html" && cmp "$WORK/got" "$WORK/web/index.html" || return 1
    curl -sS --fail --cacert "$CERT" -o /dev/null "https://[::1]:$HTTPS/" || return 1
  else
    echo "no IPv6 loopback here: IPv6 part left out"
  fi
  curl -sS --fail -o "$WORK/got" "http://127.0.0.1:$PROXY/app.js" && cmp "$WORK/got" "$WORK/web/app.js"
}

# ---- dedovizer-get ----
get_files() {
  local rc
  "$BIN/dedovizer-get" -o "$WORK/got" "$BASE/app.js" && cmp "$WORK/got" "$WORK/web/app.js" || return 1
  "$BIN/dedovizer-get" --cacert "$CERT" "https://localhost:$HTTPS/style.css" > "$WORK/got" &&
    cmp "$WORK/got" "$WORK/web/style.css" || return 1
  # Exit codes: URL, connection, status, certificate.
  local cases=(
    "1|ftp://127.0.0.1/"
    "2|http://127.0.0.1:1/"
    "3|$BASE/missing.html"
    "2|https://localhost:$HTTPS/"
  )
  local c
  for c in "${cases[@]}"; do
    "$BIN/dedovizer-get" --timeout 5 "${c#*|}" > /dev/null 2> "$WORK/err"
    rc=$?
    [[ $rc == "${c%%|*}" ]] || { echo "${c#*|}: exit $rc, wanted ${c%%|*}"; cat "$WORK/err"; return 1; }
    [[ $(wc -l < "$WORK/err") -eq 1 ]] || { echo "${c#*|}: not a one-line message"; cat "$WORK/err"; return 1; }
  done
}

get_packets() {
  timeout 30 "$BIN/dedovizer-get" --packets 50 "$BASE/stream.pkt" > "$WORK/packets" || return 1
  # 50 packets, numbered from 0 without gaps, each an MJPEG key frame whose
  # wire length is the 16-byte packet head, the 32-byte frame head and the
  # picture.
  awk '
    { for (i = 3; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    f["sn"] != NR - 1 { print "packet " NR - 1 ": sn " f["sn"]; bad = 1 }
    f["type"] != "I" || f["codec"] != "MJPEG" || f["flags"] != "0x0003" { print "packet " NR - 1 ": " $0; bad = 1 }
    f["length"] != f["bytes"] + 48 || f["bytes"] < 1000 { print "packet " NR - 1 ": lengths " $0; bad = 1 }
    END { if (NR != 50) { print NR " packets"; bad = 1 } exit bad }
  ' "$WORK/packets"
}

# ---- WebSocket ----
websocket() {
  timeout 30 $PY - "$HTTP" <<'EOF'
import asyncio, base64, os, socket, sys, websockets
port = int(sys.argv[1])

async def handshake():
    ws = await websockets.connect("ws://127.0.0.1:%d/ws" % port, open_timeout=10)
    assert ws.open, "not open"
    ws.transport.abort()   # the echo does not frame, so no closing handshake

asyncio.run(handshake())

# Raw bytes after a hand-made handshake come back unchanged.
s = socket.create_connection(("127.0.0.1", port), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
head = b""
while b"\r\n\r\n" not in head:
    part = s.recv(4096)
    assert part, "closed during the handshake"
    head += part
assert head.startswith(b"HTTP/1.1 101"), head
rest = head.split(b"\r\n\r\n", 1)[1]
payload = os.urandom(3000)
s.sendall(payload)
while len(rest) < len(payload):
    part = s.recv(65536)
    assert part, "closed before the echo"
    rest += part
assert rest == payload, "echo differs"
print("handshake and echo ok")
EOF
}

# ---- ffmpeg reads the MJPEG push for two seconds of wall-clock time ----
# At least 40 decoded frames in a 2 s window; a loaded machine may slow the
# camera for a moment, so up to three windows are tried.
ffmpeg_mjpeg() {
  local attempt rc frames
  for attempt in 1 2 3; do
    timeout 30 ffmpeg -nostdin -hide_banner -loglevel error -use_wallclock_as_timestamps 1 -f mpjpeg \
      -i "$BASE/stream.mjpg" -t 2 -f null - -progress "$WORK/progress" 2> "$WORK/ffmpeg.err"
    rc=$?
    frames=$(grep '^frame=' "$WORK/progress" | tail -1 | cut -d= -f2)
    echo "window $attempt: decoded ${frames:-0} frames in 2 s"
    [[ $rc == 0 && ${frames:-0} -ge 40 ]] && return 0
  done
  cat "$WORK/ffmpeg.err"
  return 1
}

# ---- the remote log, behind the demo's secret ----
logcat() {
  local netrc=$XDG_STATE_HOME/dedovizer-demo/diag.netrc
  local secret url="http://127.0.0.1:$DIAG/getlog"
  secret=$(awk '{ for (i = 1; i < NF; i++) if ($i == "password") print $(i + 1) }' "$netrc")
  [[ ${#secret} == 64 ]] || { echo "no secret in $netrc"; return 1; }
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url")
  [[ $code == 401 ]] || { echo "without credentials: $code"; return 1; }
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 --netrc-file "$netrc" "$url")
  [[ $code == 200 ]] || { echo "curl --netrc-file: $code"; return 1; }
  # The command the banner shows, as it is.
  local line cmd
  line=$(grep -m1 '^  Log: ' "$WORK/demo.out") || { echo "no Log: line in the banner"; return 1; }
  read -ra cmd <<<"${line#*Log:}"
  : > "$WORK/logcat"
  "${cmd[@]}" > "$WORK/logcat" 2>&1 &
  LOGCAT_PID=$!
  wait_line "$WORK/logcat" 20 "): Started" || { echo "the log stream did not start: ${cmd[*]}"; cat "$WORK/logcat"; return 1; }
  curl -sS -o /dev/null "$BASE/index.html?logcat=$$"
  wait_line "$WORK/logcat" 20 "Request: GET /index.html?logcat=$$" || { echo "no Request: line"; cat "$WORK/logcat"; return 1; }
  kill "$LOGCAT_PID"
  wait "$LOGCAT_PID"
  local rc=$?
  LOGCAT_PID=""
  [[ $rc == 0 ]] || { echo "logcat exit $rc"; return 1; }
  # The secret is on no command line and in no output.
  if grep -q -- "$secret" - "$WORK/demo.out" "$WORK/logcat" <<<"${cmd[*]}"; then
    echo "the secret shows"
    return 1
  fi
  echo "${cmd[*]}"
}

viewers() {
  # A sanitizer build keeps freed memory in quarantine (256 MiB at most).
  local growth=64
  ldd "$BIN/dedovizer-demo" | grep -q libasan && growth=320
  timeout 120 $PY "$HELPERS/viewers_check.py" 127.0.0.1 "$HTTP" "$DEMO_PID" 50 10 "$growth"
}

browser() {
  mkdir -p "$WORK/browser"
  timeout 120 $PY "$HELPERS/browser_check.py" "$(command -v chromium)" "$BASE/" "$WORK/browser"
}

# ---- SIGTERM ends the demo cleanly within a second ----
clean_stop() {
  # Something to end: a viewer and a WebSocket that stay open.
  : > "$WORK/viewer.out"
  curl -sS -N -o "$WORK/viewer.out" --max-time 60 "$BASE/stream.mjpg" &
  local viewer=$!
  wait_line "$WORK/viewer.out" 10 "Content-Length" || { echo "the viewer got no picture"; return 1; }
  local start end rc
  start=$(date +%s%N)
  kill -TERM "$DEMO_PID"
  # A watchdog bounds the wait; a demo it has to kill failed the check.
  ( sleep 5; kill -KILL "$DEMO_PID" 2>/dev/null ) &
  local watchdog=$!
  wait "$DEMO_PID"
  rc=$?
  end=$(date +%s%N)
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  DEMO_PID=""
  wait "$viewer" 2>/dev/null
  local ms=$(((end - start) / 1000000))
  echo "exit $rc after $ms ms"
  tail -2 "$WORK/demo.out"
  [[ $rc == 0 && $ms -lt 1000 ]] && grep -q "terminated, stopping" "$WORK/demo.out"
}

check "state folder 0700, key and secret 0600, and the demo says so" state_folder
check "curl --compressed gets gzip and the same text files" curl_gzip
check "curl over HTTPS with the generated certificate" curl_https
check "path escapes answered 404 or 400, never a file outside" curl_escapes
check "IPv6 listeners, and a proxy in front of the demo" ipv6_and_proxy
check "dedovizer-get fetches files and says what failed" get_files
check "dedovizer-get --packets 50 reads well-formed packets" get_packets
check "websockets handshake on /ws, raw echo after it" websocket
check "ffmpeg decodes at least 40 frames in 2 s" ffmpeg_mjpeg
check "the remote log needs the demo's secret; the banner's logcat line sees Request: lines" logcat
check "50 MJPEG viewers, one never reading" viewers
check "headless Chromium shows a moving picture and statistics" browser
check "SIGTERM stops the demo cleanly within a second" clean_stop

echo "$PASSED passed, $FAILED failed"
[[ $FAILED -eq 0 ]]
