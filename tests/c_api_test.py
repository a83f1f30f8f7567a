#!/usr/bin/python3
"""The C interface (DEDovIzerC.h) driven from Python through ctypes: a server
and a client of the shared library, against curl, urllib, http.client and
websockets on loopback, and the frame queues.

Usage: c_api_test.py BUILD_DIR"""
import asyncio
import ctypes as C
import http.client
import http.server
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

try:
    import websockets
except ImportError:
    print("skipped: Python's websockets is not installed")
    sys.exit(77)

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build/default"
lib = C.CDLL(os.path.join(BUILD, "libdedovizer.so"))

ZB_OK, ZB_E_FAILED, ZB_E_INVALID_ARG, ZB_E_NULL_HANDLE = 0, -1, -4, -5
ZB_E_STATE, ZB_E_NO_ROOM, ZB_E_EMPTY, ZB_E_UNSUPPORTED = -7, -8, -9, -10
ZB_E_READ, ZB_E_EXISTS = -14, -17
HTTPPKT_MAGIC = 0xFFABFFBA

# Child programs (curl, openssl) run without a sanitizer runtime preloaded
# for this interpreter.
CHILD_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

P = C.c_void_p
REQUEST_PROC = C.CFUNCTYPE(None, P, P)
UPGRADE_PROC = C.CFUNCTYPE(None, P, P)
DIAG_PROC = C.CFUNCTYPE(None, P, P)


def sig(name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype, f.argtypes = restype, list(argtypes)


i, u, s, ull = C.c_int, C.c_uint, C.c_char_p, C.c_ulonglong
sig("DZCErrorText", s, i)
sig("DZCErrorReason", s)
sig("DZCSetTLSFiles", i, s, s)
sig("DZCSetTLSTrust", i, s, s)
sig("DZCServerCreate", i, C.POINTER(P), u, u, REQUEST_PROC, UPGRADE_PROC, P)
sig("DZCServerStart", i, P, C.c_ushort, i, i, i)
sig("DZCServerStop", i, P, C.c_ushort, i)
sig("DZCServerSetBodyLimit", i, P, C.c_ulonglong)
sig("DZCServerSetCollectChunked", i, P, i)
sig("DZCServerDelete", i, P)
for name in ("DZCRequestMethod", "DZCRequestPath", "DZCRequestQuery", "DZCRequestURI"):
    sig(name, s, P)
sig("DZCRequestHead", s, P, s)
sig("DZCRequestBody", P, P, C.POINTER(u))
sig("DZCRequestBody64", P, P, C.POINTER(C.c_ulonglong))
sig("DZCRequestSetHead", i, P, s, s)
sig("DZCRequestAnswer", i, P, i, s, C.c_char_p, u)
sig("DZCRequestAnswerFile", i, P, s, s)
sig("DZCRequestPushStart", i, P, s)
sig("DZCRequestPush", i, P, C.c_char_p, u, s, s)
sig("DZCRequestPushShared", i, P, P, s, s)
sig("DZCSharedCreate", i, C.POINTER(P), C.c_char_p, u)
sig("DZCSharedRelease", i, P)
sig("DZCRequestPushStop", i, P)
sig("DZCRequestPushPacketStart", i, P, s, u, u)
sig("DZCRequestPushPacket", i, P, P, u, u)
sig("DZCRequestPushPacketStop", i, P)
sig("DZCRequestHold", i, P)
sig("DZCRequestRelease", i, P)
sig("DZCUpgradeRequest", P, P)
sig("DZCUpgradeAccept", i, P, s, C.POINTER(P))
sig("DZCWebSocketConnect", i, C.POINTER(P), s, u)
sig("DZCWebSocketSend", i, P, i, C.c_char_p, u, u)
sig("DZCWebSocketRecv", i, P, C.POINTER(i), C.POINTER(P), u)
sig("DZCWebSocketClose", i, P, i, s, u)
sig("DZCWebSocketDelete", i, P)
sig("DZCFetch", i, s, s, C.POINTER(s), C.c_char_p, u, s, u, C.POINTER(P))
sig("DZCResponseStatus", i, P)
sig("DZCResponseHead", s, P, s)
sig("DZCResponseBody", P, P, C.POINTER(u))
sig("DZCResponseDelete", i, P)
sig("DZCFrameCreate", i, C.POINTER(P), i, i, u, C.c_float, ull, C.c_char_p, u)
sig("DZCFrameData", P, P, C.POINTER(u))
sig("DZCFrameType", i, P)
sig("DZCFrameCodec", i, P)
sig("DZCFrameFlags", u, P)
sig("DZCFrameTime", ull, P)
sig("DZCFrameRelease", i, P)
sig("DZCQueueCreate", i, C.POINTER(P), i)
sig("DZCQueueDelete", i, P)
sig("DZCQueuePut", i, P, P)
sig("DZCQueueGet", i, P, C.POINTER(P))
sig("DZCQueueCount", i, P, i)
sig("DZCDiagStart", i, s)
sig("DZCDiagStop", i)
sig("DZCDiagAttach", i, s, DIAG_PROC, P)
sig("DZCDiagDetach", i, s)
sig("DZCDiagURI", s, P)
sig("DZCDiagHead", s, P, s)
sig("DZCDiagAnswer", i, P, i, s, C.c_char_p, u)


def text(b):
    return b.decode() if b is not None else None


def body_of(getter, handle, length=u):
    n = length(0)
    p = getter(handle, C.byref(n))
    return C.string_at(p, n.value)


def frame(ftype, ts, payload, flags=0x2):
    f = P()
    assert lib.DZCFrameCreate(C.byref(f), ftype, 3, flags, 25.0, ts, payload, len(payload)) == ZB_OK
    return f


def free_port():
    with socket.socket() as sk:
        sk.bind(("127.0.0.1", 0))
        return sk.getsockname()[1]


def start(server, tls=False, max_sessions=0):
    """Opens a listener on a port nobody holds now; returns the port."""
    for _ in range(20):
        port = free_port()
        r = lib.DZCServerStart(server, port, 2, 1 if tls else 0, max_sessions)
        if r == ZB_OK:
            return port
    raise AssertionError("no listener: %d %s" % (r, text(lib.DZCErrorReason())))


# Head items whose name or value would start another head line (or break one).
HEAD_INJECTIONS = (
    (b"X-Bad", b"a\r\nSet-Cookie: x=1"),
    (b"X-Bad", b"a\nX-Injected: 1"),
    (b"X-Bad", b"bell\x07"),
    (b"X Bad", b"v"),
    (b"X-Bad:", b"v"),
    (b"X-Bad\r\nX-Injected", b"v"),
)

JPEG = bytes(range(256)) * 5  # over 1 KiB: a shared push of it is not copied
PARTS = 5
PACKETS = 4


class Host:
    """The server side: a C interface server whose callbacks are Python."""

    def __init__(self):
        self.threads = []
        self.errors = []
        self.request_cb = REQUEST_PROC(self.on_request)
        self.upgrade_cb = UPGRADE_PROC(self.on_upgrade)
        self.server = P()
        r = lib.DZCServerCreate(C.byref(self.server), 0, 2, self.request_cb, self.upgrade_cb, None)
        assert r == ZB_OK, r

    def later(self, fn, *args):
        t = threading.Thread(target=self._guard, args=(fn,) + args)
        self.threads.append(t)
        t.start()

    def _guard(self, fn, *args):
        try:
            fn(*args)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))

    def on_request(self, _user, req):
        try:
            self.route(req)
        except Exception as e:  # noqa: BLE001 - every request gets an answer
            self.errors.append(repr(e))
            lib.DZCRequestAnswer(req, 500, None, None, 0)

    def route(self, req):
        path = text(lib.DZCRequestPath(req))
        if path == "/echo":
            seen = {
                "method": text(lib.DZCRequestMethod(req)),
                "path": path,
                "query": text(lib.DZCRequestQuery(req)),
                "uri": text(lib.DZCRequestURI(req)),
                "tag": text(lib.DZCRequestHead(req, b"x-tag")),
                "type": text(lib.DZCRequestHead(req, b"Content-Type")),
                "host": text(lib.DZCRequestHead(req, b"HOST")),
                "body": body_of(lib.DZCRequestBody, req).decode("latin-1"),
            }
            assert body_of(lib.DZCRequestBody64, req, C.c_ulonglong).decode("latin-1") == seen["body"]
            assert lib.DZCRequestSetHead(req, b"X-Echo", b"yes") == ZB_OK
            assert lib.DZCRequestSetHead(req, b"X-Echo", b"again") == ZB_E_EXISTS
            assert lib.DZCRequestSetHead(req, b"Content-Length", b"1") == ZB_E_INVALID_ARG
            # A peer's bytes passed on by the host cannot add head lines.
            for name, value in HEAD_INJECTIONS:
                assert lib.DZCRequestSetHead(req, name, value) == ZB_E_INVALID_ARG, (name, value)
            assert lib.DZCRequestAnswer(req, 200, b"text/plain\r\nX-Injected: 1", None, 0) == ZB_E_INVALID_ARG
            assert b"0x0D" in lib.DZCErrorReason()
            out = json.dumps(seen).encode()
            assert lib.DZCRequestAnswer(req, 200, b"application/json", out, len(out)) == ZB_OK
            assert lib.DZCRequestAnswer(req, 200, None, None, 0) == ZB_E_STATE
        elif path == "/file":
            lib.DZCRequestAnswerFile(req, self.file.encode(), b"text/plain")
        elif path == "/late":
            lib.DZCRequestHold(req)
            self.later(self.answer_late, req)
        elif path == "/mjpeg":
            assert lib.DZCRequestPushStart(req, b"multipart/x-mixed-replace; boundary=frame") == ZB_OK
            lib.DZCRequestHold(req)
            self.later(self.push_parts, req)
        elif path == "/pkt":
            assert lib.DZCRequestPushPacketStart(req, b"application/octet-stream", 0, 0) == ZB_OK
            lib.DZCRequestHold(req)
            self.later(self.push_packets, req)
        else:
            lib.DZCRequestAnswer(req, 404, b"text/plain", b"none\n", 5)

    def answer_late(self, req):
        try:
            assert lib.DZCRequestAnswer(req, 201, b"text/plain", b"later", 5) == ZB_OK
        finally:
            lib.DZCRequestRelease(req)

    def push_parts(self, req):
        try:
            for n in range(PARTS):
                part = JPEG + bytes([n])
                if n % 2:
                    # A shared block: the stream keeps its own reference.
                    shared = P()
                    assert lib.DZCSharedCreate(C.byref(shared), part, len(part)) == ZB_OK
                    r = lib.DZCRequestPushShared(req, shared, b"image/jpeg", b"frame")
                    assert lib.DZCSharedRelease(shared) >= 0
                else:
                    r = lib.DZCRequestPush(req, part, len(part), b"image/jpeg", b"frame")
                assert r == ZB_OK, r
            assert lib.DZCRequestPushStop(req) == ZB_OK
        finally:
            lib.DZCRequestRelease(req)

    def push_packets(self, req):
        try:
            for n in range(PACKETS):
                f = frame(1 if n == 0 else 0, 1000 + n, b"pkt%d" % n)
                r = lib.DZCRequestPushPacket(req, f, 100 + n, 7)
                lib.DZCFrameRelease(f)
                assert r > 0, r
            assert lib.DZCRequestPushPacketStop(req) == ZB_OK
        finally:
            lib.DZCRequestRelease(req)

    def on_upgrade(self, _user, up):
        req = lib.DZCUpgradeRequest(up)
        if text(lib.DZCRequestPath(req)) != "/ws":
            return  # refused by the library
        ws = P()
        if lib.DZCUpgradeAccept(up, None, C.byref(ws)) == ZB_OK:
            self.later(self.echo, ws)

    def echo(self, ws):
        try:
            kind, data = i(0), P()
            while True:
                n = lib.DZCWebSocketRecv(ws, C.byref(kind), C.byref(data), 2000)
                if n == -2:
                    continue
                if n < 0:
                    assert n == ZB_E_READ, n
                    break
                payload = C.string_at(data, n)
                reply = payload.upper() if kind.value == 1 else payload[::-1]
                assert lib.DZCWebSocketSend(ws, kind.value, reply, len(reply), 2000) == len(reply)
        finally:
            lib.DZCWebSocketDelete(ws)

    def close(self):
        for t in self.threads:
            t.join(10)
        assert lib.DZCServerDelete(self.server) == ZB_OK


def make_cert(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert],
        check=True, capture_output=True, env=CHILD_ENV)
    return cert, key


class CInterfaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, key = make_cert(cls.tmp.name)
        assert lib.DZCSetTLSFiles(cls.cert.encode(), key.encode()) == ZB_OK
        cls.host = Host()
        cls.host.file = os.path.join(cls.tmp.name, "page.txt")
        with open(cls.host.file, "w") as f:
            f.write("file body\n")
        cls.port = start(cls.host.server)
        cls.tls_port = start(cls.host.server, tls=True, max_sessions=8)
        cls.base = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        lib.DZCSetTLSTrust(None, None)
        cls.tmp.cleanup()

    def tearDown(self):
        self.assertEqual(self.host.errors, [])

    def curl(self, *args):
        out = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", *args], check=True, capture_output=True,
                             env=CHILD_ENV)
        head, _, body = out.stdout.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        heads = {k.lower(): v for k, _, v in (ln.partition(": ") for ln in lines[1:])}
        return int(lines[0].split()[1]), heads, body

    def test_curl_sees_status_head_items_and_body(self):
        status, heads, body = self.curl("-H", "X-Tag: from-curl", "--data-binary", "a=1&b=2",
                                        self.base + "/echo?q=1&r=two")
        self.assertEqual(status, 200)
        self.assertEqual(heads["x-echo"], "yes")
        self.assertEqual(heads["content-type"], "application/json")
        self.assertNotIn("x-injected", heads)
        self.assertNotIn("set-cookie", heads)
        seen = json.loads(body)
        self.assertEqual(seen, {"method": "POST", "path": "/echo", "query": "q=1&r=two", "uri": "/echo?q=1&r=two",
                                "tag": "from-curl", "type": "application/x-www-form-urlencoded",
                                "host": "127.0.0.1:%d" % self.port, "body": "a=1&b=2"})
        status, _, body = self.curl(self.base + "/file")
        self.assertEqual((status, body), (200, b"file body\n"))
        status, _, _ = self.curl(self.base + "/nothing")
        self.assertEqual(status, 404)

    def test_curl_over_tls(self):
        status, heads, body = self.curl("--cacert", self.cert, "-H", "X-Tag: tls",
                                        "https://localhost:%d/echo" % self.tls_port)
        self.assertEqual((status, heads["x-echo"]), (200, "yes"))
        self.assertEqual(json.loads(body)["tag"], "tls")

    def test_urllib_and_http_client(self):
        req = urllib.request.Request(self.base + "/echo?x=%20y", data=b"\x00\x01body", method="PUT",
                                     headers={"X-Tag": "urllib", "Content-Type": "application/octet-stream"})
        with urllib.request.urlopen(req, timeout=20) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["X-Echo"], "yes")
            seen = json.loads(r.read())
        self.assertEqual((seen["method"], seen["query"], seen["body"]), ("PUT", "x=%20y", "\x00\x01body"))
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(self.base + "/missing", timeout=20)
        self.assertEqual(e.exception.code, 404)
        # One kept connection, two requests; the second answered from another
        # thread after the callback returned.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request("GET", "/echo", headers={"X-Tag": "one"})
        r = conn.getresponse()
        self.assertEqual(json.loads(r.read())["tag"], "one")
        conn.request("GET", "/late")
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (201, b"later"))
        conn.close()

    def test_mjpeg_parts_pushed_from_another_thread(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request("GET", "/mjpeg")
        r = conn.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "multipart/x-mixed-replace; boundary=frame")
        stream = r.read()  # the stream ends: the push thread stops it
        conn.close()
        parts = stream.split(b"--frame")
        self.assertEqual(parts[-1].strip(), b"--")
        self.assertEqual(len(parts) - 2, PARTS)
        for n, part in enumerate(parts[1:-1]):
            head, _, data = part.partition(b"\r\n\r\n")
            fields = dict(ln.split(b": ", 1) for ln in head.strip().split(b"\r\n"))
            self.assertEqual(fields[b"Content-Type"], b"image/jpeg")
            self.assertEqual(int(fields[b"Content-Length"]), len(JPEG) + 1)
            self.assertEqual(data[:len(JPEG) + 1], JPEG + bytes([n]))

    def test_packet_stream(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request("GET", "/pkt")
        r = conn.getresponse()
        self.assertEqual(r.status, 200)
        stream = r.read()
        conn.close()
        at = 0
        for n in range(PACKETS):
            magic, length, sn, flag = struct.unpack_from("<4I", stream, at)
            self.assertEqual((magic, sn, flag), (HTTPPKT_MAGIC, 100 + n, 7))
            frame_buf = stream[at + 16:at + length]
            ftype, codec = frame_buf[4], frame_buf[5]
            (plen,) = struct.unpack_from("<I", frame_buf, 8)
            (ts,) = struct.unpack_from("<Q", frame_buf, 16)
            self.assertEqual((ftype, codec, ts), (1 if n == 0 else 0, 3, 1000 + n))
            self.assertEqual(frame_buf[32:32 + plen], b"pkt%d" % n)
            at += length
        self.assertEqual(at, len(stream))

    def test_websocket_exchange(self):
        async def talk():
            async with websockets.connect("ws://127.0.0.1:%d/ws" % self.port) as ws:
                await ws.send("hello")
                self.assertEqual(await ws.recv(), "HELLO")
                await ws.send(b"\x01\x02\x03")
                self.assertEqual(await ws.recv(), b"\x03\x02\x01")
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as e:
                async with websockets.connect("ws://127.0.0.1:%d/other" % self.port):
                    pass
            self.assertEqual(e.exception.status_code, 403)
        asyncio.run(talk())
        # The library's own WebSocket client against the same server.
        ws = P()
        self.assertEqual(lib.DZCWebSocketConnect(C.byref(ws), b"ws://127.0.0.1:%d/ws" % self.port, 5000), ZB_OK)
        self.assertEqual(lib.DZCWebSocketSend(ws, 1, b"abc", 3, 5000), 3)
        kind, data = i(0), P()
        n = lib.DZCWebSocketRecv(ws, C.byref(kind), C.byref(data), 5000)
        self.assertEqual((n, kind.value, C.string_at(data, n)), (3, 1, b"ABC"))
        self.assertEqual(lib.DZCWebSocketClose(ws, 1000, b"done", 5000), ZB_OK)
        self.assertEqual(lib.DZCWebSocketDelete(ws), ZB_OK)

    def fetch(self, method, url, heads=(), body=b"", ctype=None):
        arr = (s * (len(heads) + 1))(*[h.encode() for h in heads], None)
        resp = P()
        r = lib.DZCFetch(method, url.encode(), arr, body, len(body), ctype, 10000, C.byref(resp))
        return r, resp

    def test_client_fetch_against_python_server(self):
        seen = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):  # noqa: N802 - a chunked answer
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for part in (b"first,", b"second"):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")

            def do_POST(self):  # noqa: N802 - the handler's API
                seen.update(method=self.command, path=self.path, tag=self.headers["X-Tag"],
                            type=self.headers["Content-Type"],
                            body=self.rfile.read(int(self.headers["Content-Length"])))
                out = b"reply body"
                self.send_response(202)
                self.send_header("X-Reply", "r1")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        t = threading.Thread(target=httpd.serve_forever)
        t.start()
        try:
            url = "http://127.0.0.1:%d/up?z=1" % httpd.server_address[1]
            r, resp = self.fetch(b"POST", url, ("X-Tag", "from-c"), b"payload", b"text/plain")
            self.assertEqual(r, ZB_OK, text(lib.DZCErrorReason()))
            self.assertEqual(lib.DZCResponseStatus(resp), 202)
            self.assertEqual(text(lib.DZCResponseHead(resp, b"x-reply")), "r1")
            self.assertEqual(body_of(lib.DZCResponseBody, resp), b"reply body")
            self.assertEqual(lib.DZCResponseDelete(resp), ZB_OK)
            self.assertEqual(seen, {"method": "POST", "path": "/up?z=1", "tag": "from-c", "type": "text/plain",
                                    "body": b"payload"})
            r, resp = self.fetch(None, "http://127.0.0.1:%d/chunked" % httpd.server_address[1])
            self.assertEqual(r, ZB_OK, text(lib.DZCErrorReason()))
            self.assertEqual(body_of(lib.DZCResponseBody, resp), b"first,second")
            lib.DZCResponseDelete(resp)
            # A method, head item or content type that would add head lines
            # is refused before anything goes out.
            for method, heads, ctype in ((b"GET /x HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", (), None),
                                         (b"GET", ("X-Tag", "a\r\nX-Injected: 1"), None),
                                         (b"POST", (), b"text/plain\r\nX-Injected: 1")):
                seen.clear()
                r, resp = self.fetch(method, url, heads, b"x" if ctype else b"", ctype)
                self.assertEqual((r, resp.value), (ZB_E_INVALID_ARG, None), method)
                self.assertEqual(seen, {})
        finally:
            httpd.shutdown()
            t.join()
            httpd.server_close()

    def test_client_fetch_over_tls_needs_the_trust_store(self):
        url = "https://localhost:%d/echo" % self.tls_port
        self.assertEqual(lib.DZCSetTLSTrust(None, None), ZB_OK)
        r, resp = self.fetch(None, url)
        self.assertEqual(r, ZB_E_FAILED)
        self.assertFalse(resp)
        self.assertNotEqual(text(lib.DZCErrorReason()), "")
        self.assertEqual(lib.DZCSetTLSTrust(self.cert.encode(), None), ZB_OK)
        r, resp = self.fetch(None, url, ("X-Tag", "c-tls"))
        self.assertEqual(r, ZB_OK, text(lib.DZCErrorReason()))
        self.assertEqual(lib.DZCResponseStatus(resp), 200)
        self.assertEqual(text(lib.DZCResponseHead(resp, b"X-Echo")), "yes")
        seen = json.loads(body_of(lib.DZCResponseBody, resp))
        self.assertEqual((seen["method"], seen["tag"]), ("GET", "c-tls"))
        lib.DZCResponseDelete(resp)

    def test_body_limit_and_collected_chunked_body(self):
        self.assertEqual(lib.DZCServerSetBodyLimit(self.host.server, 1000), ZB_OK)
        self.assertEqual(lib.DZCServerSetCollectChunked(self.host.server, 1), ZB_OK)
        try:
            status, _, _ = self.curl("--data-binary", "x" * 2000, self.base + "/echo")
            self.assertEqual(status, 413)
            for chunked in ([], ["-H", "Transfer-Encoding: chunked"]):
                status, _, body = self.curl(*chunked, "--data-binary", "y" * 900, self.base + "/echo")
                self.assertEqual((status, json.loads(body)["body"]), (200, "y" * 900), chunked)
            status, _, _ = self.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "z" * 2000,
                                     self.base + "/echo")
            self.assertEqual(status, 413)
        finally:
            lib.DZCServerSetBodyLimit(self.host.server, 32 << 20)
            lib.DZCServerSetCollectChunked(self.host.server, 0)
        self.assertEqual(lib.DZCServerSetBodyLimit(None, 1), ZB_E_NULL_HANDLE)

    def test_listener_failures_say_why(self):
        self.assertEqual(lib.DZCServerStart(self.host.server, self.port, 2, 0, 0), ZB_E_EXISTS)
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.assertEqual(lib.DZCServerStart(self.host.server, port, 2, 0, 0), ZB_E_FAILED)
            self.assertIn(str(port), text(lib.DZCErrorReason()))
        self.assertEqual(lib.DZCServerStop(self.host.server, port, 2), -11)
        self.assertEqual(lib.DZCServerStart(None, 1, 2, 0, 0), ZB_E_NULL_HANDLE)
        self.assertEqual(text(lib.DZCErrorText(ZB_E_EXISTS)), "already exists")

    def test_queue_put_get(self):
        q = P()
        self.assertEqual(lib.DZCQueueCreate(C.byref(q), 99), ZB_E_UNSUPPORTED)
        self.assertFalse(q)
        self.assertEqual(lib.DZCQueueCreate(C.byref(q), 0), ZB_OK)
        try:
            got = P()
            self.assertEqual(lib.DZCQueueGet(q, C.byref(got)), ZB_E_FAILED)  # a live queue: nothing to deliver
            sent = [(1, 5000, b"key"), (0, 5040, b"p1"), (0, 5080, b"p2")]
            for ftype, ts, data in sent:
                f = frame(ftype, ts, data, 0x3 if ftype == 1 else 0x2)
                self.assertEqual(lib.DZCQueuePut(q, f), ZB_OK)
                lib.DZCFrameRelease(f)
            self.assertEqual(lib.DZCQueueCount(q, 1), 3)
            for ftype, ts, data in sent:
                self.assertEqual(lib.DZCQueueGet(q, C.byref(got)), ZB_OK)
                self.assertEqual((lib.DZCFrameType(got), lib.DZCFrameTime(got), lib.DZCFrameCodec(got)),
                                 (ftype, ts, 3))
                self.assertEqual(body_of(lib.DZCFrameData, got), data)
                self.assertGreaterEqual(lib.DZCFrameRelease(got), 0)  # the live queue may keep its GOP
            self.assertEqual(lib.DZCQueueGet(q, C.byref(got)), ZB_E_FAILED)
        finally:
            self.assertEqual(lib.DZCQueueDelete(q), ZB_OK)

    def test_c_example_host(self):
        exe = os.path.join(BUILD, "examples", "dedovizer-c-server")
        port = free_port()
        proc = subprocess.Popen([exe, str(port)], stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=CHILD_ENV)
        try:
            self.assertIn(b"serving", proc.stderr.readline())
            status, heads, body = self.curl("-H", "X-Tag: ex", "http://127.0.0.1:%d/hello" % port)
            self.assertEqual((status, heads["x-tag"], body), (200, "ex", b"hello\n"))
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            conn.request("GET", "/stream.mjpg")
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            first = r.read(64)
            self.assertTrue(first.startswith(b"--frame\r\nContent-Type: image/jpeg\r\n"), first)
            conn.close()

            async def talk():
                async with websockets.connect("ws://127.0.0.1:%d/ws" % port) as ws:
                    await ws.send("echo me")
                    self.assertEqual(await ws.recv(), "echo me")
            asyncio.run(talk())
        finally:
            proc.stdin.close()  # the example serves until its input ends
            self.assertEqual(proc.wait(30), 0)
            proc.stderr.close()

    def test_diagnostic_server_handler(self):
        calls = []

        def on_diag(_user, req):
            calls.append((text(lib.DZCDiagURI(req)), text(lib.DZCDiagHead(req, b"user-agent"))))
            lib.DZCDiagAnswer(req, 200, b"text/plain", b"diag ok", 7)

        cb = DIAG_PROC(on_diag)
        for _ in range(20):
            port = free_port()
            if lib.DZCDiagStart(b"http://127.0.0.1:%d/" % port) == ZB_OK:
                break
        try:
            self.assertEqual(lib.DZCDiagAttach(b"/capi", cb, None), ZB_OK)
            status, _, body = self.curl("-A", "diag-agent", "http://127.0.0.1:%d/capi/x?y=1" % port)
            self.assertEqual((status, body), (200, b"diag ok"))
            self.assertEqual(calls, [("/capi/x?y=1", "diag-agent")])
            self.assertEqual(lib.DZCDiagDetach(b"/capi/x"), ZB_OK)
            status, _, _ = self.curl("http://127.0.0.1:%d/capi/x" % port)
            self.assertEqual(status, 400)
            self.assertEqual(lib.DZCDiagDetach(b"/capi"), -11)
        finally:
            self.assertEqual(lib.DZCDiagStop(), ZB_OK)


if __name__ == "__main__":
    unittest.main(verbosity=2)
