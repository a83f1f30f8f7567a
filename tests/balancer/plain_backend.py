#!/usr/bin/env python3
"""A stand-in backend for balancer.sh's plain mode: serves a folder on
127.0.0.1:PORT, one thread per connection, and stops the way a server
behind a balancer should. On SIGTERM /healthz answers 503 at once, so the
balancer's checks take it out while it still accepts; after NOTICE seconds
it stops accepting, finishes what it was serving and exits.

    plain_backend.py PORT FOLDER [NOTICE]
"""
import http.server
import os
import signal
import sys
import threading

port = int(sys.argv[1])
folder = sys.argv[2]
notice = float(sys.argv[3]) if len(sys.argv) > 3 else 1.5
stopping = threading.Event()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def do_GET(self):
        if self.path == "/healthz" and stopping.is_set():
            body = b"draining\n"
            self.send_response(503)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = False  # server_close waits for the requests in flight
signal.signal(signal.SIGTERM, lambda *_: stopping.set())
loop = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
loop.start()
stopping.wait()
threading.Event().wait(notice)
server.shutdown()
server.server_close()
loop.join()
os._exit(0)
