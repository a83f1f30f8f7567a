#!/usr/bin/python3
"""One POST to 127.0.0.1:PORT/ for bench/bodies.sh, on a raw socket.

Usage: bodies.py PORT KIND MB
KIND: length   Content-Length of MB megabytes, the body sent at once
      expect   the same with "Expect: 100-continue", the body sent only
               after a 100 Continue
      chunked  MB megabytes in 64 KiB chunks, sent at once
      continue Content-Length and "Expect: 100-continue": the first answer
Prints the status of the first answer and the milliseconds from the head's
last byte to the answer's first byte."""

import socket
import sys
import time

port, kind, mb = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
size = mb * 1000 * 1000
head = "POST / HTTP/1.1\r\nHost: bench\r\n"
if kind == "chunked":
    head += "Transfer-Encoding: chunked\r\n"
else:
    head += "Content-Length: %d\r\n" % size
if kind in ("expect", "continue"):
    head += "Expect: 100-continue\r\n"
head += "\r\n"

s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(head.encode())
start = time.monotonic()
if kind in ("length", "chunked"):
    # The body goes until the server's answer stops it (a refused body is
    # not read: the send then fails or the answer is already there).
    s.setblocking(False)
    piece = b"\0" * 65536
    if kind == "chunked":
        piece = b"10000\r\n" + piece + b"\r\n"
    sent = 0
    first = b""
    while sent < size:
        try:
            first = s.recv(4096)
            if first:
                break
        except BlockingIOError:
            pass
        except OSError:
            break
        try:
            sent += s.send(piece)
        except BlockingIOError:
            time.sleep(0.001)  # the socket is full: the server is not reading
        except OSError:
            break
    s.setblocking(True)
    answer = first or s.recv(4096)
else:
    answer = s.recv(4096)
ms = (time.monotonic() - start) * 1000
status = answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none"
print(status, "%.2f" % ms)
s.close()
