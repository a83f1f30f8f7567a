#!/usr/bin/env python3
"""Clients of bench/hostile.sh: the attackers and the well-behaved client.

One mode per process, so that no attacker's work delays the measurement:

  measure PORT [--tls] --seconds S --rate R --out FILE
      new-connection requests (connect, GET /hello, read the whole answer,
      close), R a second; one line per request to FILE: the start time since
      the first request in s, the latency in ms, ok or the failure and when
      it came.
  slow PORT --conns N --interval I --seconds S
      N connections that send a request head one byte every I seconds and
      never finish it; a connection that the server closes is opened again.
  silent PORT --conns N --seconds S
      N TCP connections to a TLS port that send nothing; opened again when
      the server drops them.
  chunked HTTP_PORT HTTPS_PORT --rate R --seconds S
      R chunked POSTs a second to /ignore-body, alternating between the two
      ports: whole bodies, malformed chunk sizes, bodies that stop halfway
      and large bodies, in turn.

  kept PORT [--tls] --conns N --interval I --seconds S
      N keep-alive clients, each with one connection on which it makes a
      request every I seconds; a connection the server has closed is opened
      again and the request made on the new one (as browsers do).
  viewers PORT [--tls] --conns N --seconds S
      N viewers of /stream.mjpg that read the stream for as long as it
      runs; one that is refused or dropped tries again 0.2 s later.
  halfopen PORT --conns N --seconds S
      N connections to a TLS port that send a ClientHello and stop there;
      opened again when the server drops them.

Every mode ends by itself after S seconds and prints one summary line of
JSON on stdout. Only 127.0.0.1 is ever contacted. Python 3 from Debian, no
other packages.
"""

import argparse
import asyncio
import json
import logging
import random
import resource
import socket
import ssl
import sys
import time

HOST = "127.0.0.1"
FAIL_MS = 5000.0  # a failed request counts as this long in the percentiles


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def client_tls():
    # The test certificate is self-signed for this run: no verification.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


# ---- the well-behaved client ----

REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def read_answer(sock):
    """Reads one answer with a Content-Length; returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(4096)
        if not part:
            raise ConnectionError("closed before the head")
        data += part
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise ValueError("no Content-Length")
    while len(body) < length:
        part = sock.recv(4096)
        if not part:
            raise ConnectionError("closed inside the body")
        body += part
    return status, body


def one_request(port, ctx, timeout):
    sock = socket.create_connection((HOST, port), timeout=timeout)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx is not None:
            sock = ctx.wrap_socket(sock)
        sock.sendall(REQUEST)
        status, body = read_answer(sock)
        if status != 200 or body != b"hello world":
            raise ValueError("answer %d with %d bytes" % (status, len(body)))
    finally:
        sock.close()


def is_refusal(e):
    """The server closed or reset the connection before any answer (the
    handshake included); not a time-out."""
    if isinstance(e, (socket.timeout, TimeoutError)):
        return False
    if isinstance(e, ssl.SSLError):
        return "EOF" in str(e) or "reset" in str(e).lower()
    return isinstance(e, ConnectionError)


def measure(args):
    ctx = client_tls() if args.tls else None
    period = 1.0 / args.rate
    start = time.monotonic()
    end = start + args.seconds
    next_at = start
    n = failed = refused = 0
    lat = []
    windows = {}  # 10 s slice of the run -> its latencies
    failures = {}  # exception and its text -> count
    failed_at = []  # start times of the first failures, s
    with open(args.out, "w") as out:
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if next_at > now:
                time.sleep(next_at - now)
            # A request that ran over its slot is followed at once, without
            # a burst to catch up.
            next_at = max(next_at + period, time.monotonic())
            t0 = time.perf_counter()
            began = time.monotonic() - start
            try:
                one_request(args.port, ctx, FAIL_MS / 1000.0)
                ms = (time.perf_counter() - t0) * 1000.0
                out.write("%.3f %.3f ok\n" % (began, ms))
            except (OSError, ValueError, IndexError) as e:
                took = (time.perf_counter() - t0) * 1000.0
                if args.refused_ok and is_refusal(e) and took < FAIL_MS:
                    # Closed by the server before any answer: a refusal,
                    # as quick as it came.
                    refused += 1
                    out.write("%.3f %.3f refused\n" % (began, took))
                    lat.append(took)
                    windows.setdefault(int(began // 10), []).append(took)
                    n += 1
                    continue
                ms = max(FAIL_MS, took)
                failed += 1
                why = ("%s: %s" % (type(e).__name__, e))[:80]
                failures[why] = failures.get(why, 0) + 1
                if len(failed_at) < 20:
                    failed_at.append(round(began, 2))
                out.write("%.3f %.3f %s after %.3f ms\n" % (began, ms, type(e).__name__, took))
            lat.append(ms)
            windows.setdefault(int(began // 10), []).append(ms)
            n += 1

    def pct(values, p):
        """Nearest-rank percentile of values (sorted here), or None."""
        if not values:
            return None
        values.sort()
        k = max(0, min(len(values) - 1, -(-p * len(values) // 100) - 1))
        return round(values[k], 3)

    print(json.dumps({"mode": "measure", "tls": args.tls, "requests": n, "failed": failed, "refused": refused,
                      "p50": pct(lat, 50), "p99": pct(lat, 99), "max": round(max(lat), 3) if lat else None,
                      "p99_by_10s": [pct(windows[w], 99) for w in sorted(windows)],
                      "failures": failures, "failed_at_s": failed_at}))


# ---- attackers ----


class Stats(dict):
    def add(self, key, n=1):
        self[key] = self.get(key, 0) + n


async def run_for(seconds, tasks, st):
    try:
        await asyncio.sleep(seconds)
    finally:
        st["open_at_stop"] = st.get("open", 0)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


def close_writer(w):
    try:
        w.close()
    except Exception:  # noqa: BLE001 -- the socket is going anyway
        pass


# A head that never ends: one more header byte at a time.
SLOW_HEAD = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


async def slow_conn(i, args, st, lives):
    await asyncio.sleep(i * 1.0 / max(1, args.conns))  # spread over 1 s
    while True:
        try:
            r, w = await asyncio.open_connection(HOST, args.port)
        except OSError:
            st.add("connect_failed")
            await asyncio.sleep(0.2)
            continue
        st.add("opened")
        st.add("open")
        opened = time.monotonic()
        sent = 0
        try:
            # The first byte at a random point of the interval, so that the
            # connections do not tick in step.
            delay = random.uniform(0, args.interval)
            while True:
                try:
                    data = await asyncio.wait_for(r.read(4096), timeout=delay)
                except asyncio.TimeoutError:
                    byte = SLOW_HEAD[sent:sent + 1] or b"a"
                    w.write(byte)
                    await w.drain()
                    sent += 1
                    delay = args.interval
                    continue
                if data:
                    st.add("answered")  # the server said something; keep going until it closes
                    continue
                st.add("closed_by_server")
                break
        except (ConnectionError, OSError):
            st.add("reset_by_server")
        finally:
            st.add("open", -1)
            close_writer(w)
        lives.append(time.monotonic() - opened)


def slow(args):
    st, lives = Stats(), []

    async def main():
        tasks = [asyncio.ensure_future(slow_conn(i, args, st, lives)) for i in range(args.conns)]
        await run_for(args.seconds, tasks, st)

    asyncio.run(main())
    st.pop("open", None)
    lives.sort()
    st["held_s_median"] = round(lives[len(lives) // 2], 2) if lives else None
    st["held_s_max"] = round(lives[-1], 2) if lives else None
    print(json.dumps(dict(mode="slow", **st)))


async def silent_conn(args, st, lives):
    while True:
        try:
            r, w = await asyncio.open_connection(HOST, args.port)
        except OSError:
            st.add("connect_failed")
            await asyncio.sleep(0.05)
            continue
        st.add("opened")
        st.add("open")
        opened = time.monotonic()
        try:
            while await r.read(4096):
                st.add("got_bytes")
            st.add("closed_by_server")
        except (ConnectionError, OSError):
            st.add("reset_by_server")
        finally:
            st.add("open", -1)
            close_writer(w)
        lives.append(time.monotonic() - opened)


def silent(args):
    st, lives = Stats(), []

    async def main():
        tasks = [asyncio.ensure_future(silent_conn(args, st, lives)) for _ in range(args.conns)]
        await run_for(args.seconds, tasks, st)

    asyncio.run(main())
    st.pop("open", None)
    lives.sort()
    st["held_s_median"] = round(lives[len(lives) // 2], 3) if lives else None
    st["held_s_max"] = round(lives[-1], 3) if lives else None
    print(json.dumps(dict(mode="silent", **st)))


CHUNKED_HEAD = (b"POST /ignore-body HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
BIG_CHUNK = b"10000\r\n" + b"b" * 0x10000 + b"\r\n"
KINDS = ("whole", "malformed", "halfway", "large")


async def chunked_one(kind, port, ctx, st, waits):
    """One POST of the given kind; counts how it ended under
    '<http|tls>.<kind>.<outcome>'."""
    label = ("tls." if ctx else "http.") + kind
    t0 = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(HOST, port, ssl=ctx), timeout=10)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        st.add(label + ".connect_failed")
        return
    answered = False
    try:
        if kind == "whole":
            w.write(CHUNKED_HEAD + b"5\r\nhello\r\n0\r\n\r\n")
        elif kind == "malformed":
            w.write(CHUNKED_HEAD + b"zz\r\nhello\r\n0\r\n\r\n")
        elif kind == "halfway":
            # Announces 4 KiB, sends 100 bytes, then nothing more.
            w.write(CHUNKED_HEAD + b"1000\r\n" + b"h" * 100)
        try:
            if kind == "large":
                # 16 MiB that the host never reads: the writes stall once the
                # socket buffers are full, and must end when the server closes.
                w.write(CHUNKED_HEAD)
                for _ in range(256):
                    if w.is_closing():
                        break
                    w.write(BIG_CHUNK)
                    await w.drain()
            else:
                await w.drain()
        except (ConnectionError, OSError):
            pass  # the server may close while the body is still going out
        data = b""
        deadline = t0 + 40
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                st.add(label + (".answered_left_open" if answered else ".no_answer_timeout"))
                return
            part = await asyncio.wait_for(r.read(65536), timeout=left)
            if not part:
                break
            data += part
            if data.startswith(b"HTTP/1.1 200") and b"\r\n\r\n" in data:
                answered = True
        st.add(label + (".answered_closed" if answered else ".closed_no_answer"))
        waits.append(time.monotonic() - t0)
    except asyncio.TimeoutError:
        st.add(label + (".answered_left_open" if answered else ".no_answer_timeout"))
    except (ConnectionError, OSError, ssl.SSLError):
        st.add(label + (".answered_reset" if answered else ".reset_no_answer"))
        waits.append(time.monotonic() - t0)
    finally:
        close_writer(w)


def chunked(args):
    st, waits = Stats(), []
    ctx = client_tls()
    # Writes after the server has closed are expected here; their outcome is
    # counted, asyncio's warnings about them are noise.
    logging.getLogger("asyncio").setLevel(logging.ERROR)

    async def main():
        running = set()

        async def feed():
            n = 0
            period = 1.0 / args.rate
            next_at = time.monotonic()
            while True:
                kind = KINDS[(n // 2) % len(KINDS)]
                tls = n % 2 == 1
                port = args.https_port if tls else args.http_port
                t = asyncio.ensure_future(chunked_one(kind, port, ctx if tls else None, st, waits))
                running.add(t)
                t.add_done_callback(running.discard)
                n += 1
                next_at += period
                await asyncio.sleep(max(0, next_at - time.monotonic()))

        feeder = asyncio.ensure_future(feed())
        try:
            await asyncio.sleep(args.seconds)
        finally:
            feeder.cancel()
            pending = list(running)
            st["pending_at_stop"] = len(pending)
            for t in pending:
                t.cancel()
            await asyncio.gather(feeder, *pending, return_exceptions=True)

    asyncio.run(main())
    waits.sort()
    st["closed_after_s_median"] = round(waits[len(waits) // 2], 3) if waits else None
    st["closed_after_s_max"] = round(waits[-1], 3) if waits else None
    print(json.dumps(dict(mode="chunked", **dict(sorted(st.items())))))


async def read_answer_async(r):
    """One answer with a Content-Length from a stream reader; its status."""
    head = await r.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await r.readexactly(length)
    return int(head.split()[1])


KEPT_REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
KEPT_ERRORS = (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError,
               ValueError, IndexError)


async def kept_conn(i, args, st, ctx):
    await asyncio.sleep(i * args.interval / max(1, args.conns))  # spread over the interval
    r = w = None
    while True:
        fresh = False
        try:
            if w is None:
                r, w = await asyncio.wait_for(asyncio.open_connection(HOST, args.port, ssl=ctx), timeout=10)
                st.add("opened")
                fresh = True
            w.write(KEPT_REQUEST)
            await w.drain()
            status = await asyncio.wait_for(read_answer_async(r), timeout=10)
            st.add("answered" if status == 200 else "status_%d" % status)
            await asyncio.sleep(args.interval)
        except KEPT_ERRORS:
            if w is not None:
                close_writer(w)
            r = w = None
            # A kept connection the server ended is opened again at once; a
            # fresh one that failed counts, and is tried again shortly.
            if fresh:
                st.add("failed_fresh")
                await asyncio.sleep(0.2)
            else:
                st.add("reopened")


def kept(args):
    st = Stats()
    ctx = client_tls() if args.tls else None
    logging.getLogger("asyncio").setLevel(logging.ERROR)

    async def main():
        tasks = [asyncio.ensure_future(kept_conn(i, args, st, ctx)) for i in range(args.conns)]
        await run_for(args.seconds, tasks, st)

    asyncio.run(main())
    print(json.dumps(dict(mode="kept", **st)))


VIEW_REQUEST = b"GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


async def viewer_conn(i, args, st, ctx):
    await asyncio.sleep(i * 0.01)
    while True:
        w = None
        got = 0
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(HOST, args.port, ssl=ctx), timeout=10)
            w.write(VIEW_REQUEST)
            await w.drain()
            while True:
                part = await asyncio.wait_for(r.read(65536), timeout=10)
                if not part:
                    break
                if not got:
                    st.add("streams")
                got += len(part)
            st.add("ended_by_server" if got else "refused")
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            st.add("dropped" if got else "refused")
        finally:
            if w is not None:
                close_writer(w)
        st.add("bytes", got)
        await asyncio.sleep(0.2)


def viewers(args):
    st = Stats()
    ctx = client_tls() if args.tls else None
    logging.getLogger("asyncio").setLevel(logging.ERROR)

    async def main():
        tasks = [asyncio.ensure_future(viewer_conn(i, args, st, ctx)) for i in range(args.conns)]
        await run_for(args.seconds, tasks, st)

    asyncio.run(main())
    print(json.dumps(dict(mode="viewers", **st)))


def client_hello():
    """The bytes of one ClientHello, from a TLS object that goes no further."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_tls().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


async def halfopen_conn(args, st, lives):
    while True:
        try:
            r, w = await asyncio.open_connection(HOST, args.port)
        except OSError:
            st.add("connect_failed")
            await asyncio.sleep(0.05)
            continue
        st.add("opened")
        opened = time.monotonic()
        try:
            w.write(client_hello())
            await w.drain()
            while await r.read(4096):
                pass
            st.add("closed_by_server")
        except (ConnectionError, OSError):
            st.add("reset_by_server")
        finally:
            close_writer(w)
        lives.append(time.monotonic() - opened)


def halfopen(args):
    st, lives = Stats(), []

    async def main():
        tasks = [asyncio.ensure_future(halfopen_conn(args, st, lives)) for _ in range(args.conns)]
        await run_for(args.seconds, tasks, st)

    asyncio.run(main())
    lives.sort()
    st["held_s_median"] = round(lives[len(lives) // 2], 3) if lives else None
    st["held_s_max"] = round(lives[-1], 3) if lives else None
    print(json.dumps(dict(mode="halfopen", **st)))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    m = sub.add_parser("measure")
    m.add_argument("port", type=int)
    m.add_argument("--tls", action="store_true")
    m.add_argument("--seconds", type=float, required=True)
    m.add_argument("--rate", type=float, default=50)
    m.add_argument("--out", required=True)
    m.add_argument("--refused-ok", action="store_true",
                   help="a connection the server closes at once counts as refused, not failed")
    s = sub.add_parser("slow")
    s.add_argument("port", type=int)
    s.add_argument("--conns", type=int, default=1000)
    s.add_argument("--interval", type=float, default=2)
    s.add_argument("--seconds", type=float, required=True)
    q = sub.add_parser("silent")
    q.add_argument("port", type=int)
    q.add_argument("--conns", type=int, default=100)
    q.add_argument("--seconds", type=float, required=True)
    c = sub.add_parser("chunked")
    c.add_argument("http_port", type=int)
    c.add_argument("https_port", type=int)
    c.add_argument("--rate", type=float, default=20)
    c.add_argument("--seconds", type=float, required=True)
    k = sub.add_parser("kept")
    k.add_argument("port", type=int)
    k.add_argument("--tls", action="store_true")
    k.add_argument("--conns", type=int, default=40)
    k.add_argument("--interval", type=float, default=2)
    k.add_argument("--seconds", type=float, required=True)
    v = sub.add_parser("viewers")
    v.add_argument("port", type=int)
    v.add_argument("--tls", action="store_true")
    v.add_argument("--conns", type=int, default=20)
    v.add_argument("--seconds", type=float, required=True)
    h = sub.add_parser("halfopen")
    h.add_argument("port", type=int)
    h.add_argument("--conns", type=int, default=500)
    h.add_argument("--seconds", type=float, required=True)
    args = p.parse_args()
    raise_nofile()
    {"measure": measure, "slow": slow, "silent": silent, "chunked": chunked, "kept": kept, "viewers": viewers,
     "halfopen": halfopen}[args.mode](args)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
