#!/usr/bin/env bash
# Starts the built dedovizer-demo on free ports, with four request threads,
# and tries it with real clients: curl (gzip, HTTPS with the generated
# certificate, path escapes, HEAD, 405, queries), dedovizer-get (files, exit
# codes, a packet stream), Python's websockets (echo, statistics push),
# ffmpeg's MJPEG demuxer, dedovizer-logcat on the remote log and against a
# closed port that opens later, fifty MJPEG viewers at once, headless
# Chromium, the banner of a second demo whose diagnostic port is taken, and
# SIGTERM: /healthz 503 while it drains, a clean stop on a second signal.
# Usage: demo_clients_test.sh BUILD_DIR SOURCE_DIR (exit 77: not built here)
# DEMO_WORKERS=N runs the main demo with N request threads instead of 4.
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
OTHER_PIDS=()  # the second demos and the watcher of the closed port
cleanup() {
  [[ -n $LOGCAT_PID ]] && kill "$LOGCAT_PID" 2>/dev/null && wait "$LOGCAT_PID" 2>/dev/null
  [[ -n $DEMO_PID ]] && kill -KILL "$DEMO_PID" 2>/dev/null && wait "$DEMO_PID" 2>/dev/null
  local pid
  for pid in "${OTHER_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_line() {
  timeout "$2" grep -q -m1 -- "$3" <(tail -n +1 -f --pid=$$ "$1" 2>/dev/null) 2>/dev/null
}

# HTTP2: the demo with a taken diagnostic port; HTTP3 and DIAG3: the demo
# that opens the port a watcher was started on.
read -r HTTP HTTPS DIAG PROXY HTTP2 HTTP3 DIAG3 < <($PY -c '
import socket
s = [socket.socket() for _ in range(7)]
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
  --proxy "$PROXY:127.0.0.1:$HTTP" --workers "${DEMO_WORKERS:-4}" > "$WORK/demo.out" 2>&1 &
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

# ---- HEAD, other methods, queries ----
# HEAD answers carry the head alone: two HEAD requests on one connection
# would read a body of the first as the second's status line. Each HEAD
# status is the GET status of the same target.
curl_head() {
  local targets=(/ /app.js /api/stats /api/stats?x=1 /stream.mjpg /stream.pkt /missing.html /ws /%zz)
  local t get head bad=0 kept=0
  for t in "${targets[@]}"; do
    # A stream's GET runs on: its status is 200 once the head is in.
    get=200
    [[ $t == /stream.* ]] || get=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' "$BASE$t")
    head=$(curl -sS --max-time 10 -I -w '%{http_code} %{num_connects}\n' -o /dev/null -o /dev/null \
      "$BASE$t" "$BASE$t" 2> "$WORK/err" | tr '\n' ' ')
    # After a kept answer the second request goes on the same connection
    # (no new connect), where a body of the first would break it.
    local want="$get 1 $get 1 "
    curl -sS -I "$BASE$t" | grep -qi '^connection: keep-alive' && want="$get 1 $get 0 " && kept=$((kept + 1))
    if [[ $head != "$want" ]] || [[ -s $WORK/err ]]; then
      echo "HEAD $t twice: status and connects '$head', wanted '$want'"
      cat "$WORK/err"
      bad=1
    fi
  done
  # The page, a file and the statistics at least are kept answers.
  [[ $kept -ge 3 ]] || { echo "only $kept kept HEAD answers"; bad=1; }
  # Answers that end their connection: nothing follows the head before the close.
  $PY - "$HTTP" "${targets[@]}" <<'EOF' || bad=1
import socket, sys
bad = 0
for target in sys.argv[2:]:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    s.sendall(b"HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode())
    data = b""
    while True:
        part = s.recv(65536)
        if not part:
            break
        data += part
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 ") or rest:
        print("HEAD %s, Connection: close: %r then %d bytes" % (target, head[:40], len(rest)))
        bad = 1
sys.exit(bad)
EOF
  # The length a HEAD announces is the body's that GET sends.
  local length
  length=$(curl -sS -I "$BASE/index.html" | tr -d '\r' | awk -F': ' 'tolower($1) == "content-length" { print $2 }')
  [[ $length == $(stat -c %s "$WORK/web/index.html") ]] || { echo "HEAD /index.html: length '$length'"; bad=1; }
  return $bad
}

curl_methods() {
  local m out bad=0
  for m in POST PUT DELETE OPTIONS; do
    # curl fails on a malformed head line ("Header without colon").
    out=$(curl -sS -X "$m" -d x -D - -o /dev/null "$BASE/" 2>&1) || { echo "$m: $out"; bad=1; continue; }
    out=$(tr -d '\r' <<<"$out")
    grep -q '^HTTP/1.1 405 ' <<<"$out" && grep -qx 'Allow: GET, HEAD' <<<"$out" || { echo "$m:"; echo "$out"; bad=1; }
  done
  # Routes are matched on the path; the query is the handler's.
  local code
  code=$(curl -sS -o "$WORK/got" -w '%{http_code}' "$BASE/api/stats?x=1&y")
  [[ $code == 200 ]] && $PY -c 'import json, sys; json.load(open(sys.argv[1]))["camera"]' "$WORK/got" ||
    { echo "/api/stats?x=1&y: $code"; bad=1; }
  curl -sS --fail -o "$WORK/got" "$BASE/app.js?v=2" && cmp -s "$WORK/got" "$WORK/web/app.js" ||
    { echo "/app.js?v=2 differs"; bad=1; }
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
  timeout 60 $PY "$HELPERS/websocket_check.py" check 127.0.0.1 "$HTTP"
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

# ---- what the watcher says and does when it cannot watch: exit | one stderr line (regex) | arguments ----
logcat_refusals() {
  local url="http://127.0.0.1:$DIAG/getlog" rows row want rest pattern args rc took start
  echo "machine 127.0.0.1 login nobody password wrong" > "$WORK/wrong.netrc"
  rows=(
    "3|^dedovizer-logcat: not watching $url: refused, status 401: the server wants a login; give it with --netrc FILE .*diag\.netrc\)$|$url"
    "3|^dedovizer-logcat: not watching $url: refused, status 401: the login from $WORK/wrong.netrc was refused; check its entry for this host$|--netrc $WORK/wrong.netrc $url"
    "1|^dedovizer-logcat: cannot read the netrc file $WORK/none.netrc: No such file or directory$|--netrc $WORK/none.netrc $url"
    "1|^dedovizer-logcat: $WORK/wrong.netrc gives no login for localhost$|--netrc $WORK/wrong.netrc http://localhost:$DIAG/getlog"
  )
  for row in "${rows[@]}"; do
    want=${row%%|*}
    rest=${row#*|}
    pattern=${rest%%|*}
    read -r -a args <<< "${rest#*|}"
    start=$(date +%s%3N)
    timeout 20 "$BIN/dedovizer-logcat" "${args[@]}" > "$WORK/refusal.out" 2> "$WORK/refusal.err"
    rc=$?
    took=$(($(date +%s%3N) - start))
    # The watch line comes first when watching started; the reason is last.
    if [[ $rc != "$want" ]] || ! tail -1 "$WORK/refusal.err" | grep -Eq -- "$pattern" || ((took > 5000)); then
      echo "dedovizer-logcat ${args[*]}: exit $rc (wanted $want) after $took ms:"
      cat "$WORK/refusal.err"
      return 1
    fi
    echo "exit $rc after $took ms: $(tail -1 "$WORK/refusal.err")"
  done
}

# ---- the watcher of a port nothing listens on yet ----
# Started after the main demo made the secret; a later demo opens the port.
WATCH_START=0
logcat_closed() {
  : > "$WORK/watch.out"
  : > "$WORK/watch.err"
  "$BIN/dedovizer-logcat" -t --netrc "$XDG_STATE_HOME/dedovizer-demo/diag.netrc" "http://127.0.0.1:$DIAG3/getlog" \
    > "$WORK/watch.out" 2> "$WORK/watch.err" &
  WATCH_PID=$!
  OTHER_PIDS+=($WATCH_PID)
  WATCH_START=$(date +%s)
  local start_ms=$(date +%s%3N)
  wait_line "$WORK/watch.err" 20 "cannot connect to http://127.0.0.1:$DIAG3/getlog: Connection refused" ||
    { echo "no word of the closed port:"; cat "$WORK/watch.err"; return 1; }
  # A refused port is said at once, not after the first attempt's 3 s.
  local took=$(($(date +%s%3N) - start_ms))
  ((took < 2500)) || { echo "the refused port was said after $took ms"; return 1; }
  # Now the port opens; the watcher's next try (30 s after its first) finds it.
  : > "$WORK/demo3.out"
  "$BIN/dedovizer-demo" --http-port "$HTTP3" --https-port 0 --diag-port "$DIAG3" --web "$WORK/web" \
    > "$WORK/demo3.out" 2>&1 &
  OTHER_PIDS+=($!)
  DEMO3_PID=$!
  wait_line "$WORK/demo3.out" 20 "Press Ctrl-C" || { echo "the third demo did not start:"; cat "$WORK/demo3.out"; return 1; }
  tail -1 "$WORK/watch.err"
}

# Run late, so the watcher's 30 s have mostly passed meanwhile.
logcat_reconnects() {
  local err=$WORK/watch.err
  wait_line "$err" 45 "connected to http://127.0.0.1:$DIAG3/getlog" ||
    { echo "not connected $(($(date +%s) - WATCH_START)) s after the start:"; cat "$err"; return 1; }
  # Said once, though the client went on trying.
  [[ $(grep -c 'cannot connect' "$err") == 1 ]] || { echo "said more than once:"; cat "$err"; return 1; }
  wait_line "$WORK/watch.out" 10 "): Started" || { echo "no relayed line"; cat "$WORK/watch.out"; return 1; }
  # -t: every relayed line starts with its local time.
  local bad
  bad=$(grep -cvE '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3} ' "$WORK/watch.out")
  [[ $bad == 0 ]] || { echo "$bad lines without a time:"; head -5 "$WORK/watch.out"; return 1; }
  local rc
  kill -TERM "$DEMO3_PID"
  wait "$DEMO3_PID"
  rc=$?
  [[ $rc == 0 ]] || { echo "the third demo: exit $rc"; cat "$WORK/demo3.out"; return 1; }
  wait_line "$err" 10 "lost the connection to http://127.0.0.1:$DIAG3/getlog" ||
    { echo "no word of the lost connection:"; cat "$err"; return 1; }
  kill -TERM "$WATCH_PID"
  wait "$WATCH_PID"
  rc=$?
  [[ $rc == 0 ]] || { echo "the watcher: exit $rc"; cat "$err"; return 1; }
  echo "$(wc -l < "$WORK/watch.out") lines relayed with times; stderr said:"
  sed 's/^/  /' "$err"
}

# ---- a second demo on a taken diagnostic port, one on a taken HTTP port, and one with nothing to serve ----
banner_taken_diag() {
  local pid try
  # Its HTTP port is picked now and again when another program took it
  # meanwhile (the tests around this one open ports of their own).
  for try in 1 2 3 4 5; do
    : > "$WORK/demo2.out"
    "$BIN/dedovizer-demo" --http-port "$HTTP2" --https-port 0 --diag-port "$DIAG" --web "$WORK/web" \
      > "$WORK/demo2.out" 2> "$WORK/demo2.err" &
    pid=$!
    OTHER_PIDS+=($pid)
    wait_line "$WORK/demo2.out" 20 "Press Ctrl-C" && break
    wait "$pid" 2>/dev/null
    grep -q "cannot listen on port $HTTP2: " "$WORK/demo2.err" || break
    HTTP2=$($PY -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  done
  grep -q "Press Ctrl-C" "$WORK/demo2.out" || { echo "did not start:"; cat "$WORK/demo2.out" "$WORK/demo2.err"; return 1; }
  kill -TERM "$pid"
  wait "$pid"
  local rc=$?
  [[ $rc == 0 ]] || { echo "exit $rc after SIGTERM"; cat "$WORK/demo2.out" "$WORK/demo2.err"; return 1; }
  local line
  line=$(grep '^  Log: ' "$WORK/demo2.out")
  # The taken port is named; no command for it (it would watch another program).
  [[ $line == *"listen on 127.0.0.1:$DIAG: Address already in use"* && $line != *logcat* && $line != *getlog* ]] ||
    { echo "banner: $line"; cat "$WORK/demo2.out"; return 1; }
  grep -q "cannot listen on port $DIAG" "$WORK/demo2.err" || { echo "stderr:"; cat "$WORK/demo2.err"; return 1; }
  # A taken HTTP port (the first demo's) stops the demo with the library's reason.
  "$BIN/dedovizer-demo" --http-port "$HTTP" --https-port 0 --diag-port 0 --web "$WORK/web" > "$WORK/demo1.out" 2>&1
  rc=$?
  [[ $rc != 0 ]] &&
    grep -q "cannot listen on port $HTTP: listen on 0.0.0.0:$HTTP: Address already in use; choose another with --http-port" \
      "$WORK/demo1.out" || { echo "taken HTTP port: exit $rc"; cat "$WORK/demo1.out"; return 1; }
  # Nothing to listen on is an error, not a running demo.
  "$BIN/dedovizer-demo" --http-port 0 --https-port 0 --diag-port 0 > "$WORK/demo0.out" 2>&1
  rc=$?
  [[ $rc != 0 ]] && ! grep -q "is running" "$WORK/demo0.out" || { echo "all ports 0: exit $rc"; cat "$WORK/demo0.out"; return 1; }
  echo "$line"
}

# ---- the demo on one chosen address (--bind) ----
bound_demo() {
  local rows row address host port out pid rc code cacert
  read -r port < <($PY -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rows=("127.0.0.2|127.0.0.2|127.0.0.1")
  # ::1 when this machine has IPv6 on loopback.
  $PY -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null && rows+=("::1|[::1]|127.0.0.1")
  for row in "${rows[@]}"; do
    IFS='|' read -r address host other <<<"$row"
    out=$WORK/bound.out
    : > "$out"
    "$BIN/dedovizer-demo" --bind "$address" --http-port "$port" --https-port $((port + 1)) --diag-port 0 \
      --web "$WORK/web" > "$out" 2>&1 &
    pid=$!
    OTHER_PIDS+=($pid)
    wait_line "$out" 20 "Press Ctrl-C" || { echo "--bind $address did not start:"; cat "$out"; return 1; }
    grep -Fqx "  Bound to $address only (--bind)" "$out" && grep -Fqx "  Open  http://$host:$port/" "$out" ||
      { echo "--bind $address: banner:"; cat "$out"; return 1; }
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$host:$port/")
    [[ $code == 200 ]] || { echo "--bind $address: http://$host:$port/ answered $code"; return 1; }
    # HTTPS with the command the banner gives.
    cacert=$(sed -n 's/^    curl --cacert \([^ ]*\) --resolve .*/\1/p' "$out")
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$cacert" \
      --resolve "localhost:$((port + 1)):$host" "https://localhost:$((port + 1))/")
    [[ $code == 200 ]] || { echo "--bind $address: HTTPS answered $code"; cat "$out"; return 1; }
    # Nothing listens on another address of the machine.
    curl -s -o /dev/null --max-time 5 "http://$other:$port/"
    rc=$?
    [[ $rc == 7 ]] || { echo "--bind $address: http://$other:$port/ gave curl exit $rc, not refused (7)"; return 1; }
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    [[ $rc == 0 ]] || { echo "--bind $address: exit $rc"; cat "$out"; return 1; }
    echo "--bind $address: served on $host:$port, refused on $other"
  done
  # An address that is not this machine's is refused at the start, saying so.
  "$BIN/dedovizer-demo" --bind 192.0.2.1 --http-port "$port" --https-port 0 --diag-port 0 > "$WORK/bound.out" 2>&1
  rc=$?
  [[ $rc == 1 ]] && grep -q "cannot listen on 192.0.2.1 port $port" "$WORK/bound.out" ||
    { echo "--bind 192.0.2.1: exit $rc"; cat "$WORK/bound.out"; return 1; }
  "$BIN/dedovizer-demo" --bind localhost > "$WORK/bound.out" 2>&1
  rc=$?
  [[ $rc == 2 ]] && grep -q "invalid --bind value 'localhost'" "$WORK/bound.out" ||
    { echo "--bind localhost: exit $rc"; cat "$WORK/bound.out"; return 1; }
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

# ---- SIGTERM drains; a second one ends the demo cleanly within a second ----
clean_stop() {
  # Something to end: a viewer and a WebSocket that stay open.
  : > "$WORK/viewer.out"
  curl -sS -N -o "$WORK/viewer.out" --max-time 60 "$BASE/stream.mjpg" &
  local viewer=$!
  wait_line "$WORK/viewer.out" 10 "Content-Length" || { echo "the viewer got no picture"; return 1; }
  : > "$WORK/socket.out"
  timeout 60 $PY "$HELPERS/websocket_check.py" hold 127.0.0.1 "$HTTP" > "$WORK/socket.out" 2>&1 &
  local socket=$!
  wait_line "$WORK/socket.out" 10 "^open" || { echo "the WebSocket did not open"; cat "$WORK/socket.out"; return 1; }
  local start end rc health
  # The first SIGTERM drains: /healthz turns 503 for the notice while the
  # listeners still take connections; the second one stops at once.
  kill -TERM "$DEMO_PID"
  health=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$BASE/healthz")
  [[ $health == 503 ]] || { echo "/healthz answered $health while draining, not 503"; return 1; }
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
  wait "$socket" 2>/dev/null
  local ms=$(((end - start) / 1000000))
  echo "exit $rc after $ms ms; the WebSocket: $(tail -1 "$WORK/socket.out")"
  tail -2 "$WORK/demo.out"
  # The server closes its WebSockets with 1001, going away.
  [[ $rc == 0 && $ms -lt 1000 ]] && grep -q "terminated, stopping" "$WORK/demo.out" &&
    grep -qx "closed 1001" "$WORK/socket.out"
}

check "dedovizer-logcat -t on a closed port says so once" logcat_closed
check "state folder 0700, key and secret 0600, and the demo says so" state_folder
check "curl --compressed gets gzip and the same text files" curl_gzip
check "curl over HTTPS with the generated certificate" curl_https
check "path escapes answered 404 or 400, never a file outside" curl_escapes
check "HEAD answers: the GET status and head only, two on one connection" curl_head
check "other methods get 405 with Allow: GET, HEAD; routes ignore the query" curl_methods
check "IPv6 listeners, and a proxy in front of the demo" ipv6_and_proxy
check "dedovizer-get fetches files and says what failed" get_files
check "dedovizer-get --packets 50 reads well-formed packets" get_packets
check "websockets: /ws echoes messages, /ws/stats pushes statistics" websocket
check "ffmpeg decodes at least 40 frames in 2 s" ffmpeg_mjpeg
check "the remote log needs the demo's secret; the banner's logcat line sees Request: lines" logcat
check "dedovizer-logcat ends on a login asked for or refused, and names a missing netrc file" logcat_refusals
check "the demo on one chosen address (--bind), IPv4 and IPv6" bound_demo
check "50 MJPEG viewers, one never reading" viewers
check "headless Chromium: moving picture, statistics over the WebSocket, chart, echo, polling fallback" browser
check "a second demo on the taken diagnostic port says so and shows no logcat line; a taken HTTP port stops it with the reason" banner_taken_diag
check "the watcher connects when the port opens, and says when it is lost" logcat_reconnects
check "SIGTERM drains (/healthz 503), a second one stops the demo cleanly within a second, WebSockets closed with 1001" clean_stop

echo "$PASSED passed, $FAILED failed"
[[ $FAILED -eq 0 ]]
