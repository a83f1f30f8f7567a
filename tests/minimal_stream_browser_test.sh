#!/usr/bin/env bash
# The minimal example's /stream.mjpg in headless Chromium: the page's image
# loads and has the picture's size (8x8). Chromium asks for gzip; a part sent
# gzip-encoded inside the multipart stream shows as a broken image.
# Usage: minimal_stream_browser_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1
SERVER=$BUILD/examples/dedovizer-minimal-server
[[ -x $SERVER ]] || { echo "the minimal example is not built in $BUILD: skipped"; exit 77; }
CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
[[ -n $CHROMIUM ]] || { echo "no chromium: skipped"; exit 77; }

work=$(mktemp -d)
server_pid=""
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
for try in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  : > "$work/server.log"
  "$SERVER" "$port" 2> "$work/server.log" &
  server_pid=$!
  # It says "serving" once its port is open, or ends at once when it is not.
  timeout 10 grep -q -m1 "port $port: serving" <(tail -n +1 -f --pid="$server_pid" "$work/server.log") && break
  kill "$server_pid" 2>/dev/null || true
  server_pid=""
done
[[ -n $server_pid ]] || { echo "the minimal server did not start:"; cat "$work/server.log"; exit 1; }

cat > "$work/page.html" <<HTML
<!doctype html><html><body><img id="v" src="http://127.0.0.1:$port/stream.mjpg"><pre id="out">waiting</pre>
<script>
const img = document.getElementById('v'), out = document.getElementById('out');
img.onload = () => { out.textContent = 'loaded ' + img.naturalWidth + 'x' + img.naturalHeight; };
img.onerror = () => { out.textContent = 'broken'; };
</script></body></html>
HTML
args=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync "--user-data-dir=$work/profile"
  --virtual-time-budget=5000 --timeout=20000 --dump-dom "file://$work/page.html")
[[ $(id -u) -eq 0 ]] && args=(--no-sandbox "${args[@]}")
dom=$(timeout 60 "$CHROMIUM" "${args[@]}" 2> "$work/chromium.log" || true)
seen=$(grep -o '<pre id="out">[^<]*' <<<"$dom" | sed 's/.*>//')
if [[ $seen != "loaded 8x8" ]]; then
  echo "the stream's picture did not show in Chromium: '${seen:-no page}'"
  tail -5 "$work/chromium.log"
  exit 1
fi
echo "Chromium shows the minimal example's stream: $seen"
