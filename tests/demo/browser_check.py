#!/usr/bin/python3
"""Loads the demo page in headless Chromium over the DevTools protocol, takes
two screenshots of the live picture a second apart and checks that the
picture moved and that the page shows statistics.

Usage: browser_check.py CHROMIUM URL WORKDIR
Exit 0 when every check passes, 1 otherwise (the reason on stderr)."""

import asyncio
import base64
import json
import os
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
    args = [binary, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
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
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as answer:
            for target in json.load(answer):
                if target.get("type") == "page":
                    return target["webSocketDebuggerUrl"]
        time.sleep(0.1)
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

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    async def wait_for(self, expression, what):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if await self.evaluate(expression):
                return
            await asyncio.sleep(0.1)
        fail("timed out waiting for " + what)


async def check(url, ws_url, workdir):
    async with websockets.connect(ws_url, max_size=None, open_timeout=TIMEOUT) as socket:
        page = Page(socket)
        await page.call("Page.enable")
        await page.call("Page.navigate", url=url)
        await page.wait_for("(() => { const i = document.getElementById('live');"
                            " return !!i && i.complete !== undefined && i.naturalWidth > 0; })()",
                            "the live picture")
        await page.wait_for("document.getElementById('status').textContent === 'live'"
                            " && document.querySelectorAll('#viewers tbody tr').length > 0",
                            "the statistics")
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
        camera = await page.evaluate("document.getElementById('camera').textContent")
        sessions = await page.evaluate("document.getElementById('sessions').textContent")
        if "fps" not in (camera or "") or "viewers" not in (sessions or ""):
            fail("the statistics are missing: %r, %r" % (camera, sessions))
        full = await page.call("Page.captureScreenshot", format="png")
        with open(os.path.join(workdir, "page.png"), "wb") as f:
            f.write(base64.b64decode(full["data"]))
        print("browser check: picture changed, stats shown (%s; %s)" % (camera, sessions))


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
