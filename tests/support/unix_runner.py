#!/usr/bin/env python3
"""Runs Linux programs for the Windows tests under Wine.

The Windows stage of scripts/test.sh starts this on the Linux side and hands
its address and key to the test programs (DEDOVIZER_UNIX_RUNNER=host:port:key);
ChildProcess (tests/support) then runs the programs Wine has not got (curl,
python3, gzip) through it. Wine shares the loopback with Linux, so those
programs reach the servers in the Wine processes directly.

One connection runs one program. The test sends a line "<key> <argv as a JSON
list>", then frames: b"I" + 4-byte big-endian length + bytes (input),
b"C" (end of input), b"K" (kill). The runner sends b"O" + length + bytes for
the program's output (stdout and stderr joined) and, once the output has
ended and the program has exited, b"X" + 4-byte signed exit status (128 +
signal for a killed program; 127 when it could not be started). A closed
connection kills the program.

Usage: unix_runner.py PORT_FILE   (writes "port key" there once it listens)
"""
import json
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import threading


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_line(conn, limit=1 << 20):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk or len(data) > limit:
            return None
        data += chunk
    return data[:-1]


def status_of(code):
    return 128 - code if code < 0 else code


def serve(conn, key):
    send_lock = threading.Lock()

    def send(kind, payload=b""):
        with send_lock:
            conn.sendall(kind + payload)

    try:
        line = read_line(conn)
        if line is None:
            return
        given, _, argv = line.decode("utf-8", "replace").partition(" ")
        if not secrets.compare_digest(given, key):
            return
        argv = json.loads(argv)
        try:
            child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        except OSError as e:
            message = ("%s: %s\n" % (argv[0] if argv else "", e.strerror)).encode()
            send(b"O", struct.pack(">I", len(message)) + message)
            send(b"X", struct.pack(">i", 127))
            return

        def kill():
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        def pump_input():
            # Input frames until the end of input; a kill or a closed
            # connection kills the program.
            try:
                while True:
                    kind = recv_exact(conn, 1)
                    if kind is None or kind == b"K":
                        kill()
                        return
                    if kind == b"C":
                        child.stdin.close()
                        continue
                    if kind != b"I":
                        kill()
                        return
                    head = recv_exact(conn, 4)
                    data = recv_exact(conn, struct.unpack(">I", head)[0]) if head else None
                    if data is None:
                        kill()
                        return
                    try:
                        child.stdin.write(data)
                        child.stdin.flush()
                    except (BrokenPipeError, ValueError):
                        pass  # the program stopped reading; its exit follows
            except OSError:
                kill()

        threading.Thread(target=pump_input, daemon=True).start()
        while True:
            chunk = child.stdout.read1(65536)
            if not chunk:
                break
            send(b"O", struct.pack(">I", len(chunk)) + chunk)
        send(b"X", struct.pack(">i", status_of(child.wait())))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    key = secrets.token_hex(16)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(sys.argv[1] + ".new", "w") as f:
        f.write("%d %s\n" % (listener.getsockname()[1], key))
    os.rename(sys.argv[1] + ".new", sys.argv[1])
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, key), daemon=True).start()


if __name__ == "__main__":
    main()
