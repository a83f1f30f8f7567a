#!/usr/bin/python3
"""Many MJPEG viewers at once against a running demo: one connection asks for
the stream and never reads, the others read every part. Checks that the
readers get (nearly) every frame the camera made meanwhile, that the stuck
viewer loses frames instead of queueing them, and that the demo's memory
stays bounded.

Usage: viewers_check.py HOST PORT PID [VIEWERS] [SECONDS] [GROWTH_MIB]
Exit 0 when every check passes, 1 otherwise (the reason on stderr)."""

import asyncio
import json
import socket
import sys

TIMEOUT = 15           # seconds for any one read
SHARE = 0.90           # part of the camera's frames every reader must get
MEMORY_GROWTH = 64     # MiB the demo may grow by during the run (default)
STUCK_BUFFER = 4096    # receive buffer of the viewer that never reads


def fail(message):
    print("viewers check: " + message, file=sys.stderr)
    sys.exit(1)


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    fail("no VmRSS for process %d" % pid)


async def get_stats(host, port):
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(b"GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    body = await asyncio.wait_for(reader.readexactly(length), TIMEOUT)
    writer.close()
    return json.loads(body)


class Reader:
    def __init__(self):
        self.parts = 0
        self.counting = False
        self.counted = 0
        self.error = None
        self.first = asyncio.Event()  # set by the first picture or a failure

    async def run(self, host, port, stop):
        try:
            reader, writer = await asyncio.open_connection(host, port)
            writer.write(b"GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
            if not head.startswith(b"HTTP/1.1 200") or b"multipart/x-mixed-replace" not in head:
                raise RuntimeError("unexpected answer: %r" % head[:200])
            while not stop.is_set():
                line = await asyncio.wait_for(reader.readline(), TIMEOUT)
                if line in (b"\r\n", b"\n"):
                    continue
                if not line.startswith(b"--"):
                    raise RuntimeError("expected a boundary, got %r" % line[:80])
                length = None
                while True:
                    header = await asyncio.wait_for(reader.readline(), TIMEOUT)
                    if header in (b"\r\n", b"\n"):
                        break
                    name, _, value = header.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if length is None:
                    raise RuntimeError("a part without Content-Length")
                data = await asyncio.wait_for(reader.readexactly(length), TIMEOUT)
                if data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
                    raise RuntimeError("a part that is not a whole JPEG picture")
                self.parts += 1
                self.first.set()
                if self.counting:
                    self.counted += 1
            writer.close()
        except Exception as e:  # reported by the caller
            self.error = "%s: %s" % (type(e).__name__, e)
            self.first.set()


async def check(host, port, pid, viewers, seconds, growth):
    stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, STUCK_BUFFER)
    stuck.connect((host, port))
    stuck.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")

    stop = asyncio.Event()
    readers = [Reader() for _ in range(viewers - 1)]
    tasks = [asyncio.create_task(r.run(host, port, stop)) for r in readers]

    # Every reader has its first picture before the measured window starts.
    try:
        await asyncio.wait_for(asyncio.gather(*[r.first.wait() for r in readers]), TIMEOUT)
    except asyncio.TimeoutError:
        fail("not every viewer got a first picture within %d s" % TIMEOUT)
    errors = [r.error for r in readers if r.error]
    if errors:
        fail("a viewer failed: " + errors[0])

    before = await get_stats(host, port)
    rss_start = rss_mib(pid)
    for r in readers:
        r.counting = True
    rss_peak = rss_start
    for _ in range(seconds):
        await asyncio.sleep(1)  # the measured window is a span of time
        rss_peak = max(rss_peak, rss_mib(pid))
    for r in readers:
        r.counting = False
    after = await get_stats(host, port)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    stuck.close()

    errors = [r.error for r in readers if r.error]
    if errors:
        fail("a viewer failed: " + errors[0])
    made = after["camera"]["frames"] - before["camera"]["frames"]
    least = min(r.counted for r in readers)
    stuck_stats = [v for v in after["viewers"] if v["kind"] == "mjpeg" and v["dropped"] > 0]
    print("viewers check: %d viewers for %d s; camera made %d frames; slowest reader got %d; "
          "memory %.1f -> peak %.1f MiB; viewers with dropped frames: %s" %
          (viewers, seconds, made, least, rss_start, rss_peak,
           [(v["id"], v["delivered"], v["dropped"]) for v in stuck_stats]))
    if made < seconds * 10:
        fail("the camera made only %d frames in %d s" % (made, seconds))
    if least < made * SHARE:
        fail("a reading viewer got only %d of %d frames" % (least, made))
    if not stuck_stats:
        fail("the viewer that never reads lost no frames: its data is piling up somewhere")
    if rss_peak - rss_start > growth:
        fail("memory grew by %.1f MiB" % (rss_peak - rss_start))


def main():
    if len(sys.argv) < 4:
        fail("usage: viewers_check.py HOST PORT PID [VIEWERS] [SECONDS] [GROWTH_MIB]")
    host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    viewers = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    growth = float(sys.argv[6]) if len(sys.argv) > 6 else MEMORY_GROWTH
    asyncio.run(check(host, port, pid, viewers, seconds, growth))


if __name__ == "__main__":
    main()
