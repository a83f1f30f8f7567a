#!/usr/bin/python3
"""WebSocket clients against a running demo, with Python's websockets.

check: /ws echoes text and binary messages (its query left aside), answers a
ping and the closing handshake, and closes with 1009 on a message over its
limit; /ws/stats pushes the statistics document once a second; another path
is refused with 404; /ws and /ws/stats share 32 slots: the 33rd upgrade
gets 503, and a slot is free again as soon as a connection ends.
hold: opens /ws/stats, prints "open", and when the server ends the
connection prints "closed CODE" (for the stop check).

Usage: websocket_check.py check|hold HOST PORT
Exit 0 when every check passes, 1 otherwise (the reason on stderr)."""

import asyncio
import json
import os
import sys

import websockets

TIMEOUT = 10  # seconds for any one step
LIMIT = 1 << 20  # the demo's largest echoed message


def fail(message):
    print("websocket check: " + message, file=sys.stderr)
    sys.exit(1)


async def step(awaitable, what):
    try:
        return await asyncio.wait_for(awaitable, TIMEOUT)
    except asyncio.TimeoutError:
        fail("timed out: " + what)


async def echo(base):
    async with websockets.connect(base + "/ws?probe=1", open_timeout=TIMEOUT, max_size=None) as ws:
        if ws.extensions:
            fail("/ws took extensions it does not ask for: %r" % ws.extensions)
        cases = ["hello \u2603 \U0001F600", "", "x" * 70000, os.urandom(70000), b"\x00\xff"]
        for sent in cases:
            await ws.send(sent)
            back = await step(ws.recv(), "echo of a %d-byte %s" % (len(sent), type(sent).__name__))
            if back != sent:
                fail("echo differs for a %d-byte %s" % (len(sent), type(sent).__name__))
        await step(await ws.ping(b"are you there"), "the pong")
        await step(ws.close(), "the closing handshake")
        if ws.close_code != 1000:
            fail("closed with %r, not 1000" % ws.close_code)

    async with websockets.connect(base + "/ws", open_timeout=TIMEOUT, max_size=None) as ws:
        await ws.send("y" * (LIMIT + 1))
        try:
            await step(ws.recv(), "the close after a message over the limit")
            fail("a message over the limit came back")
        except websockets.ConnectionClosed:
            pass
        if ws.close_code != 1009:
            fail("a message over the limit closed with %r, not 1009" % ws.close_code)


async def stats(base):
    async with websockets.connect(base + "/ws/stats", open_timeout=TIMEOUT) as ws:
        docs = [json.loads(await step(ws.recv(), "statistics document %d" % n)) for n in range(3)]
        if [e.name for e in ws.extensions] != ["permessage-deflate"]:
            fail("/ws/stats did not take permessage-deflate: %r" % ws.extensions)
    uptimes = [d["uptime"] for d in docs]
    if not uptimes[0] < uptimes[1] < uptimes[2]:
        fail("documents not in time order: %r" % uptimes)
    # One a second: three documents span about two seconds.
    if not 1.0 <= uptimes[2] - uptimes[0] <= 4.0:
        fail("three documents over %.2f s" % (uptimes[2] - uptimes[0]))
    camera = docs[-1]["camera"]
    if not 0 < camera["rate"] <= camera["fps"] + 2 or camera["width"] <= 0 or camera["height"] <= 0:
        fail("camera statistics: %r" % camera)
    if docs[-1]["sessions"]["websockets"] < 1:
        fail("the statistics do not count their own WebSocket")
    return camera


async def refused(base):
    try:
        async with websockets.connect(base + "/ws/none", open_timeout=TIMEOUT):
            fail("/ws/none was accepted")
    except websockets.InvalidStatusCode as e:
        if e.status_code != 404:
            fail("/ws/none answered %d, not 404" % e.status_code)


async def cap(base, slots=32):
    held = []
    try:
        for n in range(slots):
            path = "/ws" if n % 2 else "/ws/stats"
            held.append(await step(websockets.connect(base + path, open_timeout=TIMEOUT), "upgrade %d" % n))
        try:
            async with websockets.connect(base + "/ws", open_timeout=TIMEOUT):
                fail("upgrade %d over the cap was accepted" % (slots + 1))
        except websockets.InvalidStatusCode as e:
            if e.status_code != 503:
                fail("upgrade over the cap answered %d, not 503" % e.status_code)
        await step(held.pop().close(), "closing one held connection")
        ws = await step(websockets.connect(base + "/ws", open_timeout=TIMEOUT), "the upgrade after one ended")
        held.append(ws)
        await ws.send("still here")
        if await step(ws.recv(), "the echo in the freed slot") != "still here":
            fail("the freed slot does not echo")
    finally:
        for ws in held:
            await ws.close()


async def check(base):
    await echo(base)
    camera = await stats(base)
    await refused(base)
    await cap(base)
    print("websocket check: echo of text, binary, ping and close ok; 1009 over 1 MiB; "
          "/ws/stats pushes each second (%.1f fps now, %dx%d); /ws/none 404; cap of 32 shared, "
          "503 beyond it, a slot free at once after a close" %
          (camera["rate"], camera["width"], camera["height"]))


async def hold(base):
    async with websockets.connect(base + "/ws/stats", open_timeout=TIMEOUT) as ws:
        print("open", flush=True)
        try:
            while True:
                await ws.recv()
        except websockets.ConnectionClosed:
            pass
    print("closed %s" % ws.close_code, flush=True)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("check", "hold"):
        fail("usage: websocket_check.py check|hold HOST PORT")
    base = "ws://%s:%d" % (sys.argv[2], int(sys.argv[3]))
    asyncio.run(check(base) if sys.argv[1] == "check" else hold(base))


if __name__ == "__main__":
    main()
