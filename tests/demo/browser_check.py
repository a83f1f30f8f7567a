#!/usr/bin/python3
"""Loads the demo page in headless Chromium over the DevTools protocol and
checks what a person would see: the live picture moves (two screenshots a
second apart), the statistics arrive pushed over the WebSocket /ws/stats and
fill the tables (current frame rate, picture size, each viewer's connected
time) and the chart, a message sent from the page to /ws comes back, and with
WebSocket unavailable the page falls back to polling /api/stats.

Usage: browser_check.py CHROMIUM URL WORKDIR
Exit 0 when every check passes, 1 otherwise (the reason on stderr)."""

import asyncio
import base64
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

import websockets

TIMEOUT = 30  # seconds for each wait below


def fail(message):
    print("browser check: " + message, file=sys.stderr)
    sys.exit(1)


def start_chromium(binary, workdir):
    profile = os.path.join(workdir, "chromium-profile")
    os.makedirs(profile, exist_ok=True)
    args = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
            "--remote-debugging-port=0", "--remote-allow-origins=*", "--window-size=1280,900", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    log = open(os.path.join(workdir, "chromium.log"), "wb")
    process = subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            fail("chromium exited with %d (see %s)" % (process.returncode, log.name))
        try:
            with open(port_file) as f:
                port = int(f.readline())
            if port > 0:
                return process, port
        except (OSError, ValueError):
            pass
        time.sleep(0.1)  # polling for the file chromium writes once it listens
    process.kill()
    fail("chromium did not open its DevTools port")


def page_socket_url(port):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as answer:
                for target in json.load(answer):
                    if target.get("type") == "page":
                        return target["webSocketDebuggerUrl"]
        except OSError:
            pass  # the port file can be there before the port answers
        time.sleep(0.1)  # polling chromium's target list until the page is in it
    fail("no page target in chromium")


class Page:
    def __init__(self, socket):
        self.socket = socket
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        await self.socket.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.socket.recv(), TIMEOUT))
            if message.get("id") == mine:
                if "error" in message:
                    fail("%s failed: %s" % (method, message["error"]))
                return message.get("result", {})

    async def evaluate(self, expression, wait_promise=False):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                 awaitPromise=wait_promise)
        if "exceptionDetails" in result:
            fail("the page threw: %r" % result["exceptionDetails"].get("exception", {}).get("description"))
        return result.get("result", {}).get("value")

    async def wait_for(self, expression, what):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if await self.evaluate(expression):
                return
            await asyncio.sleep(0.1)
        fail("timed out waiting for " + what)


# Counts the chart's pixels near each series' colour (the page's FPS_COLOUR
# and SEND_COLOUR).
CHART_PIXELS = """(() => {
  const c = document.getElementById('chart');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const near = (i, r, g, b) => Math.abs(d[i] - r) + Math.abs(d[i + 1] - g) + Math.abs(d[i + 2] - b) < 60
      && d[i + 3] > 200;
  let fps = 0, send = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (near(i, 0x0b, 0x5c, 0xad)) fps++;
    if (near(i, 0xc2, 0x41, 0x0c)) send++;
  }
  return {fps, send};
})()"""

# Sends one text and one binary message from the page to /ws and reports
# what came back.
PAGE_ECHO = """new Promise((resolve) => {
  const text = 'echo from the page \u2603 ' + Math.random();
  const bytes = new Uint8Array([0, 1, 2, 250, 255]);
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  ws.binaryType = 'arraybuffer';
  const got = [];
  ws.onopen = () => { ws.send(text); ws.send(bytes); };
  ws.onmessage = (e) => {
    got.push(e.data);
    if (got.length < 2) return;
    const back = new Uint8Array(got[1]);
    const same = got[0] === text && back.length === bytes.length && back.every((b, i) => b === bytes[i]);
    ws.close(1000);
    resolve(same ? 'ok' : 'different: ' + JSON.stringify([got[0], Array.from(back)]));
  };
  ws.onclose = (e) => resolve('closed first: ' + e.code);
  setTimeout(() => resolve('no echo within 10 s'), 10000);
})"""

# Stands in for a network where WebSocket upgrades never get through: every
# socket the page opens closes at once, as a refused upgrade does.
NO_WEBSOCKET = """window.WebSocket = class {
  constructor() { setTimeout(() => this.onclose && this.onclose({code: 1006}), 0); }
  send() {}
  close() {}
};"""


async def check(url, ws_url, workdir):
    async with websockets.connect(ws_url, max_size=None, open_timeout=TIMEOUT) as socket:
        page = Page(socket)
        await page.call("Page.enable")
        await page.call("Page.navigate", url=url)
        await page.wait_for("(() => { const i = document.getElementById('live');"
                            " return !!i && i.complete !== undefined && i.naturalWidth > 0; })()",
                            "the live picture")
        await page.wait_for("document.getElementById('status').textContent === 'live'"
                            " && document.getElementById('status').dataset.source === 'websocket'"
                            " && window.demoStats.received.websocket >= 3"
                            " && document.querySelectorAll('#viewers tbody tr').length > 0",
                            "statistics pushed over the WebSocket")
        rect = await page.evaluate("(() => { const r = document.getElementById('live').getBoundingClientRect();"
                                   " return {x: r.x, y: r.y, width: r.width, height: r.height}; })()")
        if not rect or rect["width"] < 10 or rect["height"] < 10:
            fail("the picture has no size: %r" % rect)
        clip = dict(rect, scale=1)
        shots = []
        for n in range(2):
            if n:
                await asyncio.sleep(1)  # the two pictures are meant to be a second apart
            result = await page.call("Page.captureScreenshot", format="png", clip=clip)
            shot = base64.b64decode(result["data"])
            with open(os.path.join(workdir, "picture%d.png" % n), "wb") as f:
                f.write(shot)
            shots.append(shot)
        if shots[0] == shots[1]:
            fail("the picture did not change within a second")

        shown = await page.evaluate("({camera: document.getElementById('camera').textContent,"
                                    " picture: document.getElementById('picture').textContent,"
                                    " sessions: document.getElementById('sessions').textContent,"
                                    " connected: document.querySelector('#viewers tbody tr').cells[3].textContent,"
                                    " received: window.demoStats.received})")
        # 25 fps set: the current rate is a measured number near it.
        fps = re.match(r"([0-9.]+) fps now \(set to (\d+)\)", shown["camera"] or "")
        if not fps or not 0 < float(fps.group(1)) <= int(fps.group(2)) + 2:
            fail("no current frame rate: %r" % shown["camera"])
        if not re.fullmatch(r"\d+ \u00d7 \d+", shown["picture"] or ""):
            fail("no picture size: %r" % shown["picture"])
        if not re.fullmatch(r"(\d+h )?(\d+m )?\d+s", shown["connected"] or ""):
            fail("no connected time for the viewer: %r" % shown["connected"])
        if "viewers" not in (shown["sessions"] or ""):
            fail("no sessions: %r" % shown["sessions"])

        pixels = await page.evaluate(CHART_PIXELS)
        if pixels["fps"] < 20 or pixels["send"] < 20:
            fail("the chart shows no line: %r" % pixels)
        echo = await page.evaluate(PAGE_ECHO, wait_promise=True)
        if echo != "ok":
            fail("/ws echo from the page: " + echo)
        full = await page.call("Page.captureScreenshot", format="png")
        with open(os.path.join(workdir, "page.png"), "wb") as f:
            f.write(base64.b64decode(full["data"]))

        # The same page where WebSocket never connects.
        await page.call("Page.addScriptToEvaluateOnNewDocument", source=NO_WEBSOCKET)
        await page.call("Page.navigate", url=url)
        await page.wait_for("document.getElementById('status').textContent === 'live'"
                            " && document.getElementById('status').dataset.source === 'polling'"
                            " && window.demoStats.received.polling >= 2"
                            " && window.demoStats.received.websocket === 0",
                            "statistics by polling without WebSocket")
        print("browser check: picture changed; %d documents over the WebSocket; %s; %s; viewer connected %s;"
              " chart pixels %r; echo from the page ok; polling without WebSocket ok" %
              (shown["received"]["websocket"], shown["camera"], shown["picture"], shown["connected"], pixels))


def main():
    if len(sys.argv) != 4:
        fail("usage: browser_check.py CHROMIUM URL WORKDIR")
    binary, url, workdir = sys.argv[1:]
    process, port = start_chromium(binary, workdir)
    try:
        asyncio.run(check(url, page_socket_url(port), workdir))
    finally:
        process.kill()
        process.wait(timeout=TIMEOUT)


if __name__ == "__main__":
    main()
