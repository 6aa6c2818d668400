#!/usr/bin/env python3
"""A scripted raw TCP peer for HTTP client tests.

Usage: raw_http_peer.py SCRIPT.json OUTDIR

SCRIPT.json: {"connections": [[step, ...], ...]}. The n-th accepted connection plays the n-th
list of steps (each connection in its own thread); connections beyond the script are closed at
once. Steps:
  {"expect": "request"}       read a head, then its body as its framing says (Content-Length
                              or chunked); "head" reads the head only
  {"expect": "head", "body": N}  read a head and N body bytes
  {"read": N}                 read N bytes (fewer if the peer ends)
  {"readToEnd": true}         read until the peer ends its side
  {"send": "text"}            send the text's code points 0-255 as bytes
  {"sleep": MS}               wait
  {"await": "name"}           wait until the launcher signals "name" (a line on standard input)
  {"halfClose": true}         shut down the writing side
  {"close": true}             close (also done after the last step)
  {"reset": true}             close with a reset (linger 0)
Prints "PORT <n>" on stdout once listening on 127.0.0.1. For connection n it appends what it
receives to OUTDIR/conn-<n>.in and prints "DONE <n>" on stdout when its script has ended.
Stops on SIGTERM or when standard input closes; each line before that is a signal for "await".
"""

import json
import os
import socket
import struct
import sys
import threading
import time

signals = set()
signalled = threading.Condition()


def await_signal(name):
    with signalled:
        signalled.wait_for(lambda: name in signals)


class Conn:
    def __init__(self, sock, path):
        self.sock = sock
        self.pending = b""
        self.log = open(path, "ab", buffering=0)
        self.ended = False

    def _fill(self):
        if self.ended:
            return False
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.ended = True
            return False
        self.log.write(data)
        self.pending += data
        return True

    def take(self, n):
        while len(self.pending) < n and self._fill():
            pass
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def line(self):
        while b"\r\n" not in self.pending and self._fill():
            pass
        i = self.pending.find(b"\r\n")
        if i < 0:
            return self.take(len(self.pending))
        return self.take(i + 2)

    def head(self):
        while b"\r\n\r\n" not in self.pending and self._fill():
            pass
        i = self.pending.find(b"\r\n\r\n")
        if i < 0:
            return self.take(len(self.pending))
        return self.take(i + 4)

    def to_end(self):
        while self._fill():
            pass
        self.pending = b""


def framed_body(conn, head):
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, sep, value = line.partition(b":")
        if sep:
            fields.setdefault(name.strip().lower(), []).append(value.strip().lower())
    codings = b",".join(fields.get(b"transfer-encoding", []))
    if codings:
        if codings.split(b",")[-1].strip() != b"chunked":
            conn.to_end()
            return
        while True:
            size_line = conn.line()
            if not size_line:
                return
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while conn.line() not in (b"\r\n", b""):
                    pass
                return
            conn.take(size + 2)
    elif b"content-length" in fields:
        conn.take(int(fields[b"content-length"][0]))


def play(conn, steps):
    sock = conn.sock
    try:
        for step in steps:
            if "expect" in step:
                head = conn.head()
                if step["expect"] == "request" and head.endswith(b"\r\n\r\n"):
                    framed_body(conn, head)
                elif "body" in step:
                    conn.take(int(step["body"]))
            elif "read" in step:
                conn.take(int(step["read"]))
            elif "readToEnd" in step:
                conn.to_end()
            elif "send" in step:
                sock.sendall(step["send"].encode("latin-1"))
            elif "sleep" in step:
                time.sleep(step["sleep"] / 1000.0)
            elif "await" in step:
                await_signal(step["await"])
            elif "halfClose" in step:
                sock.shutdown(socket.SHUT_WR)
            elif "close" in step:
                break
            elif "reset" in step:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                break
    except OSError:
        pass
    finally:
        sock.close()


def main():
    script = json.load(open(sys.argv[1]))
    outdir = sys.argv[2]
    scripts = script.get("connections", [])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    # The launcher keeps our standard input open; its end means the launcher is gone.
    def watch_stdin():
        for line in sys.stdin.buffer:
            with signalled:
                signals.add(line.decode("latin-1").strip())
                signalled.notify_all()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()

    index = 0
    while True:
        sock, _ = listener.accept()
        path = os.path.join(outdir, "conn-%d" % index)
        steps = scripts[index] if index < len(scripts) else []
        conn = Conn(sock, path + ".in")

        def run(conn=conn, steps=steps, index=index):
            play(conn, steps)
            conn.log.close()
            # One write of a short line: lines of connections ending together never interleave.
            try:
                os.write(sys.stdout.fileno(), b"DONE %d\n" % index)
            except OSError:
                pass  # the launcher no longer listens

        threading.Thread(target=run, daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()
