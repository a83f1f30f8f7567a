#!/usr/bin/env bash
# dedovizer-get against real servers: a small Python HTTP/HTTPS fixture
# (files, statuses, packet streams good and broken, stalls, a stream that
# never ends, a self-signed and a wrongly named certificate, Basic and
# Digest logins checked with hashlib) and the
# library's own dedovizer-minimal-server. A table of command lines with the
# exit code and the one stderr line each must give, then the outputs of the
# successful runs: body bytes, progress summary, packet lines and summary.
# Usage: get_tool_test.sh BUILD_DIR SOURCE_DIR (exit 77: not built here)
set -uo pipefail

BUILD=$(cd "${1:?build dir}" && pwd) || exit 1
BIN=$BUILD/examples
GET=$BIN/dedovizer-get
MINIMAL=$BIN/dedovizer-minimal-server
PY=$(command -v python3 || true)

if [[ ! -x $GET || ! -x $MINIMAL ]]; then
  echo "dedovizer-get or dedovizer-minimal-server is not built in $BUILD: skipped"
  exit 77
fi
if [[ -z $PY ]] || ! command -v openssl >/dev/null; then
  echo "python3 and openssl are needed: skipped"
  exit 77
fi

WORK=$(mktemp -d /tmp/get-tool.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_line() {
  timeout "$2" grep -q -m1 -- "$3" <(tail -n +1 -f --pid=$$ "$1" 2>/dev/null) 2>/dev/null
}

# Five ports: plain fixture, TLS fixture, wrongly named TLS fixture, the
# minimal server, and one nothing listens on.
read -r HTTP HTTPS WRONG MINPORT CLOSED < <($PY -c '
import socket
s = [socket.socket() for _ in range(5)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

cd "$WORK" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null || { echo "openssl req failed"; exit 1; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-key.pem -out other.pem -days 2 \
  -subj "/CN=other.example" -addext "subjectAltName=DNS:other.example" 2>/dev/null || exit 1
head -c 300000 /dev/urandom > file.bin

cat > fixture.py <<'EOF'
import base64, hashlib, http.server, re, socketserver, ssl, struct, sys, time

port, certfile, keyfile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
BASE_TIME = 1700000000000

def frame(ftype, codec, flags, ts, payload):
    return struct.pack("<HBBBBHIfQQ", 0x4246, 1, 32, ftype, codec, flags, len(payload), 25.0, ts, 0) + payload

def packet(sn, body, magic=0xFFABFFBA):
    return struct.pack("<IIII", magic, 16 + len(body), sn, 0) + body

USER, PASSWORD, REALM = "mufasa", "Circle of Life", "cams@fixture"
NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093"
OPAQUE = "5ccc069c403ebaf9f0171e9517f40e41"
HASHES = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}

def digest_params(value):
    params = {}
    for m in re.finditer(r'([A-Za-z0-9_-]+)=("((?:[^"\\]|\\.)*)"|[^,\s]+)', value):
        params[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2)
    return params

def digest_ok(handler, value, qop):
    # The response hash recomputed here from the login the fixture knows.
    if not value.startswith("Digest "):
        return None
    p = digest_params(value[7:])
    algorithm = p.get("algorithm", "MD5")
    H = lambda s: HASHES[algorithm](s.encode()).hexdigest()
    if p.get("username") != USER or p.get("realm") != REALM or p.get("nonce") != NONCE \
            or p.get("uri") != handler.path or p.get("opaque") != OPAQUE:
        return None
    ha1 = H("%s:%s:%s" % (USER, REALM, PASSWORD))
    ha2 = H("%s:%s" % (handler.command, handler.path))
    if qop:
        if p.get("qop") != "auth" or not re.fullmatch(r"[0-9a-f]{8}", p.get("nc", "")) or not p.get("cnonce"):
            return None
        want = H(":".join((ha1, NONCE, p["nc"], p["cnonce"], "auth", ha2)))
    else:
        if "qop" in p or "nc" in p or "cnonce" in p:
            return None
        want = H(":".join((ha1, NONCE, ha2)))
    return algorithm if p.get("response") == want else None

def good(i):
    # A key frame every third packet, 40 ms apart.
    key = i % 3 == 0
    return packet(i, frame(1 if key else 0, 1, 0x0003 if key else 0x0002, BASE_TIME + 40 * i, bytes(100 + i)))

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def head(self, status, ctype, length=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        try:
            self.route()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def login(self, challenges, check):
        # 200 with what passed, or 401 with the challenges.
        value = self.headers.get("Authorization")
        passed = check(value) if value else None
        if passed:
            body = ("welcome, %s\n" % passed).encode()
            self.head(200, "text/plain", len(body))
            self.wfile.write(body)
            return
        body = b"who are you?\n"
        self.send_response(401)
        for c in challenges:
            self.send_header("WWW-Authenticate", c)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route(self):
        p = self.path
        digest = 'Digest realm="%s", nonce="%s", opaque="%s"' % (REALM, NONCE, OPAQUE)
        if p.startswith("/digest?") or p == "/digest":
            self.login([digest + ', qop="auth,auth-int", algorithm=SHA-256',
                        digest + ', qop="auth,auth-int", algorithm=MD5'],
                       lambda v: digest_ok(self, v, True))
        elif p == "/digest-md5":
            self.login([digest + ', qop="auth", algorithm=MD5'], lambda v: digest_ok(self, v, True))
        elif p == "/digest-sha1":
            self.login([digest + ', algorithm=SHA-1'], lambda v: None)
        elif p == "/digest-noqop":
            self.login([digest], lambda v: digest_ok(self, v, False))
        elif p == "/basic":
            good_login = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            self.login(['Basic realm="%s"' % REALM], lambda v: "Basic" if v == good_login else None)
        elif p == "/file.bin":
            data = open("file.bin", "rb").read()
            self.head(200, "application/octet-stream", len(data))
            self.wfile.write(data)
        elif p == "/chunked":
            self.protocol_version = "HTTP/1.1"
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for piece in (b"first ", b"second ", b"third"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif p == "/json":
            body = b'{"frames": 12, "viewers": 3}'
            self.head(200, "application/json", len(body))
            self.wfile.write(body)
        elif p == "/tiny":
            self.head(200, "text/plain", 5)
            self.wfile.write(b"tiny\n")
        elif p == "/packets":
            self.head(200, "application/octet-stream")
            for i in range(20):
                self.wfile.write(good(i))
        elif p == "/packets-short":
            self.head(200, "application/octet-stream")
            self.wfile.write(good(0) + good(1))
        elif p == "/packets-badmagic":
            self.head(200, "application/octet-stream")
            self.wfile.write(good(0) + packet(1, frame(0, 1, 2, BASE_TIME, b"x" * 10), magic=0x12345678))
        elif p == "/packets-badframe":
            self.head(200, "application/octet-stream")
            self.wfile.write(good(0) + packet(1, b"not a frame head at all, just bytes"))
        elif p == "/stall":
            self.head(200, "application/octet-stream", 100)
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(60)
        elif p == "/trickle":
            # Ten bytes every 0.3 s for 1.5 s, then nothing.
            self.head(200, "application/octet-stream", 100)
            for _ in range(5):
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                time.sleep(0.3)
            time.sleep(60)
        elif p == "/forever":
            self.head(200, "multipart/x-mixed-replace; boundary=b")
            while True:
                self.wfile.write(b"--b\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ntick\r\n")
                self.wfile.flush()
                time.sleep(0.1)
        else:
            self.send_error(404)

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

httpd = Server(("127.0.0.1", port), Handler)
if certfile != "-":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print("ready", flush=True)
httpd.serve_forever()
EOF

start() {
  local log=$1
  shift
  : > "$log"
  "$@" > "$log" 2>&1 &
  PIDS+=($!)
}
start http.log $PY fixture.py "$HTTP" - -
start https.log $PY fixture.py "$HTTPS" cert.pem key.pem
start wrong.log $PY fixture.py "$WRONG" other.pem other-key.pem
start minimal.log "$MINIMAL" "$MINPORT"
for log in http.log https.log wrong.log; do
  wait_line "$log" 20 ready || { echo "fixture $log did not start:"; cat "$log"; exit 1; }
done
wait_line minimal.log 20 "port $MINPORT: serving" || { echo "minimal server did not start:"; cat minimal.log; exit 1; }

H=http://127.0.0.1:$HTTP
M=http://127.0.0.1:$MINPORT
FAILED=0
fail() {
  echo "FAIL - $*"
  FAILED=$((FAILED + 1))
}

# ---- exit codes and messages: exit | extended regex of the one stderr line | arguments ----
rows=(
  "1|^dedovizer-get: no URL given \(see --help\)$|"
  "1|^dedovizer-get: unknown option --bogus \(see --help\)$|--bogus $H/tiny"
  "1|^dedovizer-get: one URL only$|$H/tiny $H/json"
  "1|^dedovizer-get: --packets needs a count of at least 1$|--packets 0 $H/packets"
  "1|^dedovizer-get: --max-time needs 0.001..86400 seconds$|--max-time soon $H/tiny"
  "1|^dedovizer-get: --max-time needs 0.001..86400 seconds$|--max-time 0.0001 $H/tiny"
  "1|^dedovizer-get: --user needs USER:PASSWORD$|--user mufasa $H/basic"
  "1|^dedovizer-get: --user needs USER:PASSWORD$|--user :secret $H/basic"
  "1|^dedovizer-get: --timeout needs 1..3600 seconds$|--timeout"
  "1|^dedovizer-get: not an http:// or https:// URL: ftp://127.0.0.1/$|ftp://127.0.0.1/"
  "1|^dedovizer-get: cannot read $WORK/none.pem: No such file or directory$|--cacert $WORK/none.pem https://localhost:$HTTPS/"
  "2|^dedovizer-get: connect to 127.0.0.1:$CLOSED: Connection refused$|http://127.0.0.1:$CLOSED/"
  "2|^dedovizer-get: resolve nosuch.invalid: .+$|http://nosuch.invalid/"
  "2|^dedovizer-get: TLS handshake with localhost:$HTTPS: certificate verify failed \(self-signed certificate\); pass the CA certificate that signed it, or a self-signed certificate itself, with --cacert FILE$|https://localhost:$HTTPS/tiny"
  "2|^dedovizer-get: TLS handshake with localhost:$HTTPS: certificate verify failed \(self-signed certificate\)$|--cacert $WORK/other.pem https://localhost:$HTTPS/tiny"
  "2|^dedovizer-get: TLS handshake with localhost:$WRONG: certificate verify failed \(hostname mismatch\)$|--cacert $WORK/other.pem https://localhost:$WRONG/tiny"
  "2|^dedovizer-get: TLS handshake with 127.0.0.1:$HTTP: .+$|https://127.0.0.1:$HTTP/tiny"
  "3|^dedovizer-get: HTTP 404 Not Found$|$H/missing"
  "3|^dedovizer-get: HTTP 404 Not Found$|$M/nothing-here"
  "3|^dedovizer-get: HTTP 404 Not Found$|--packets 2 $H/missing"
  "3|^dedovizer-get: HTTP 401 Unauthorized: the server asks for a Digest login; give one with --user USER:PASSWORD$|$H/digest"
  "3|^dedovizer-get: HTTP 401 Unauthorized: the server asks for a Basic login; give one with --user USER:PASSWORD$|$H/basic"
  "3|^dedovizer-get: HTTP 401 Unauthorized: the server refused the Digest login of mufasa$|--user mufasa:wrong $H/digest"
  "3|^dedovizer-get: HTTP 401 Unauthorized: the server refused the Digest login of mufasa$|--user mufasa:wrong $H/digest-noqop"
  "3|^dedovizer-get: HTTP 401 Unauthorized: the server refused the Basic login of mufasa$|--user mufasa:wrong $H/basic"
  "3|^dedovizer-get: HTTP 404 Not Found$|--user mufasa:x $H/missing"
  "3|^dedovizer-get: HTTP 401 Unauthorized: cannot log in: the server's Digest challenge asks for algorithm SHA-1, which is not supported$|--user mufasa:x $H/digest-sha1"
  "4|^dedovizer-get: no data for 1 s after 10 bytes$|--timeout 1 $H/stall"
  "4|^dedovizer-get: gave up after 1.5 s \(--max-time\) with [0-9]+ bytes$|--max-time 1.5 $H/forever"
  "4|^dedovizer-get: gave up after 1 s \(--max-time\) with [0-9]+ bytes$|--max-time 1 $H/forever"
  "4|^dedovizer-get: gave up after 1 s \(--max-time\) with [0-9]+ bytes$|--max-time 1 -o $WORK/mjpg $M/stream.mjpg"
  "4|^dedovizer-get: packet 2: the stream ended: read failed or the peer closed the connection$|--packets 5 $H/packets-short"
  "5|^dedovizer-get: cannot create $WORK/no/such/dir: No such file or directory$|-o $WORK/no/such/dir $H/tiny"
  "6|^dedovizer-get: not a packet stream: the body does not start with a packet head \(Content-Type: application/json\)$|--packets 3 $H/json"
  "6|^dedovizer-get: not a packet stream: the body ended after 5 bytes \(Content-Type: text/plain\)$|--packets 3 $H/tiny"
  "6|^dedovizer-get: not a packet stream: the body does not start with a packet head \(Content-Type: multipart/x-mixed-replace; boundary=frame\)$|--packets 1 $M/stream.mjpg"
  "6|^dedovizer-get: packet 1: malformed head: malformed data$|--packets 3 $H/packets-badmagic"
  "6|^dedovizer-get: packet 1: the frame inside is malformed$|--packets 3 $H/packets-badframe"
)
for row in "${rows[@]}"; do
  want=${row%%|*}
  rest=${row#*|}
  pattern=${rest%%|*}
  read -r -a args <<< "${rest#*|}"
  start_ms=$(date +%s%3N)
  timeout 30 "$GET" "${args[@]}" > out.txt 2> err.txt
  rc=$?
  took=$(($(date +%s%3N) - start_ms))
  label="dedovizer-get ${args[*]}"
  if [[ $rc != "$want" ]]; then
    fail "$label: exit $rc, wanted $want"; sed 's/^/       /' err.txt; continue
  fi
  if [[ $(wc -l < err.txt) -ne 1 ]] || ! grep -Eq -- "$pattern" err.txt; then
    fail "$label: stderr is not the one line wanted ($pattern)"; sed 's/^/       /' err.txt; continue
  fi
  # The limits end the run when they say, not at the fixture's 60 s.
  if [[ ${args[*]} == *"--max-time 1"* || ${args[*]} == *"--timeout 1 "* ]] && ((took > 10000)); then
    fail "$label: took $took ms"; continue
  fi
  # A fractional limit is kept to its fraction, not rounded to seconds.
  if [[ ${args[*]} == *"--max-time 1.5"* ]] && ((took < 1400 || took > 5000)); then
    fail "$label: took $took ms for 1.5 s"; continue
  fi
  echo "ok   - $label -> $rc"
done
# A part of the picture stream was kept before --max-time ended it.
head -c 200 "$WORK/mjpg" | grep -q -- "--frame" || fail "the MJPEG stream kept in $WORK/mjpg has no part"

# ---- successful runs and their output ----
expect_ok() {  # label, then the command
  local label=$1
  shift
  if ! timeout 30 "$@" > out.txt 2> err.txt; then
    fail "$label: exit $?"; sed 's/^/       /' err.txt; return 1
  fi
}

if expect_ok "help" "$GET" --help; then
  grep -q "^Usage: dedovizer-get \[options\] URL" out.txt && [[ ! -s err.txt ]] || fail "help text"
  grep -q -- "--max-time SEC" out.txt && grep -q -- "-q, --quiet" out.txt || fail "help lists the options"
fi

# A file: the bytes, and on stderr (not a terminal here) one summary with the rate.
if expect_ok "-o file" "$GET" -o "$WORK/got.bin" "$H/file.bin"; then
  cmp -s got.bin file.bin || fail "-o: the file differs"
  grep -Eqx "dedovizer-get: 293\.0 KiB in [0-9]+\.[0-9]{2} s \([0-9.]+ (B|KiB|MiB|GiB)/s\) to $WORK/got.bin" err.txt &&
    [[ $(wc -l < err.txt) -eq 1 ]] || { fail "-o: no summary with a rate"; sed 's/^/       /' err.txt; }
fi
if expect_ok "-q -o file" "$GET" -q -o "$WORK/got.bin" "$H/file.bin"; then
  cmp -s got.bin file.bin && [[ ! -s err.txt ]] || fail "-q: not silent"
fi
# To stdout that is no terminal, with stderr no terminal either: the body only.
if expect_ok "stdout" "$GET" "$H/chunked"; then
  [[ $(cat out.txt) == "first second third" && ! -s err.txt ]] || fail "chunked body to stdout: $(cat out.txt)"
fi
# The minimal server answers by path, whatever the query.
if expect_ok "minimal /hello" "$GET" "$M/hello?name=x&y=%20"; then
  [[ $(cat out.txt) == hello ]] || fail "minimal server /hello?...: $(cat out.txt)"
fi

# A packet stream: one line per packet, types and codecs by name, times from
# the first packet; the summary on stderr.
if expect_ok "--packets 6" "$GET" --packets 6 "$H/packets"; then
  want=$(for i in 0 1 2 3 4 5; do
    if ((i % 3 == 0)); then t=I f=0x0003; else t=P f=0x0002; fi
    printf 'packet %d: sn=%d length=%d type=%s codec=H264 flags=%s bytes=%d time=+0.%03d\n' \
      "$i" "$i" $((148 + i)) "$t" "$f" $((100 + i)) $((40 * i))
  done)
  [[ $(cat out.txt) == "$want" ]] || { fail "packet lines"; diff <(echo "$want") out.txt | sed 's/^/       /'; }
  # The rates are the packets' own (40 ms apart: 25 frames/s), however
  # fast they arrived.
  grep -Eqx "dedovizer-get: 6 frames, 903 B in [0-9]+\.[0-9]{2} s \(3\.7 KiB/s, 25\.0 frames/s\), 2 key frames" \
    err.txt && [[ $(wc -l < err.txt) -eq 1 ]] || { fail "packet summary"; sed 's/^/       /' err.txt; }
fi
if expect_ok "--packets -q" "$GET" -q --packets 2 "$H/packets"; then
  [[ $(wc -l < out.txt) -eq 2 && ! -s err.txt ]] || fail "-q --packets: $(cat err.txt)"
fi
# A refused login still leaves the server's page in the output.
timeout 30 "$GET" --user mufasa:wrong "$H/digest" > out.txt 2> err.txt
[[ $(cat out.txt) == "who are you?" ]] || fail "the 401 page is not in the output: $(cat out.txt)"
# Logins the fixture checks with hashlib: the strongest Digest algorithm
# offered, MD5, the older form without qop, a query in the URI, and Basic.
for row in "digest|SHA-256" "digest?cam=1&x=%20|SHA-256" "digest-md5|MD5" "digest-noqop|MD5" "basic|Basic"; do
  if expect_ok "--user ${row%%|*}" "$GET" --user "mufasa:Circle of Life" "$H/${row%%|*}"; then
    [[ $(cat out.txt) == "welcome, ${row#*|}" && ! -s err.txt ]] ||
      { fail "--user ${row%%|*}: $(cat out.txt) $(cat err.txt)"; }
  fi
done
# Behind a progress line on a terminal, the final message starts a line of
# its own.
if command -v script >/dev/null; then
  timeout 30 script -qfec "$GET --timeout 1 -o $WORK/stalled $H/trickle" /dev/null > tty.txt 2>&1
  if ! grep -q "0 B of 100 B" tty.txt; then
    fail "no progress line on a terminal"; sed 's/^/       /' tty.txt
  elif ! tr -d '\r' < tty.txt | grep -qx "dedovizer-get: no data for 1 s after 50 bytes"; then
    fail "the final message shares the progress line"; cat -A tty.txt | sed 's/^/       /'
  fi
fi
# HTTPS with the certificate given.
if expect_ok "https --cacert" "$GET" --cacert "$WORK/cert.pem" "https://localhost:$HTTPS/file.bin"; then
  cmp -s out.txt file.bin || fail "https body differs"
fi

if ((FAILED > 0)); then
  echo "$FAILED check(s) failed"
  exit 1
fi
echo "all dedovizer-get checks passed"
