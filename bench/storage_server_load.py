#!/usr/bin/env python3
"""The storage test service's own ceiling: small whole-object PUTs over keep-alive https.

Usage: storage_server_load.py [--files N] [--size BYTES] [--connections C] [--depth D]
                              [--rounds R] [--against SERVER_SCRIPT]

Starts testing/servers/storage_server.py on a private root with a throw-away certificate and
sends N plain PUTs of SIZE bytes over C connections, each from a client process of its own with
D requests pipelined (as the service sends files below its resumable size: one connection, many
requests in flight), then reads the manifest twice (built, then kept). Prints files per second
and the service's CPU microseconds per file (all its processes). With --against, another
version of the script is measured in turn (A, B, A, B ...) at the same load. The service must
go well past what a backup of small files asks of it, or it is the limit of the figure.
"""

import argparse
import multiprocessing
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "testing", "servers", "storage_server.py")


def certificate(folder):
    key, pem = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", pem,
                    "-days", "1", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return pem, key


def connect(port, pem):
    raw = socket.create_connection(("127.0.0.1", port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ssl.create_default_context(cafile=pem).wrap_socket(raw, server_hostname="localhost")


def read_answer(f):
    """(status, body) of one answer with a Content-Length."""
    status = f.readline()
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return int(status.split()[1]), f.read(length)


def client(port, pem, first, count, size, depth):
    """Sends `count` PUTs with up to `depth` unanswered; the number of refused ones. One thread
    both writes and reads: a TLS connection is not to be used by two threads at once."""
    sock = connect(port, pem)
    f = sock.makefile("rb")
    body = os.urandom(size)
    errors = outstanding = 0
    for i in range(first, first + count):
        while outstanding >= depth:
            errors += read_answer(f)[0] != 201
            outstanding -= 1
        name = urllib.parse.quote("/home/u/load/%06d.bin" % i, safe="").encode()
        sock.sendall(b"PUT /namedObjects/1/%s HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                     b"%d\r\nX-Meta: filesystem.modification_time=\"Wed, 14 Dec 2026 10:00:00 "
                     b"GMT\"\r\n\r\n%s" % (name, size, body))
        outstanding += 1
    while outstanding:
        errors += read_answer(f)[0] != 201
        outstanding -= 1
    sock.close()
    return errors


def measure(script, args, folder, pem, key):
    """(files/s, CPU us per file, manifest seconds built, kept, errors) of one run."""
    root = tempfile.mkdtemp(dir=folder)
    server = subprocess.Popen([sys.executable, script, "--root", root, "--tls-port", "0",
                               "--cert", pem, "--key", key],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    port = int(server.stdout.readline().split()[3])
    share = args.files // args.connections
    context = multiprocessing.get_context("fork")
    with context.Pool(args.connections) as pool:
        start = time.monotonic()
        errors = sum(pool.starmap(client, [(port, pem, c * share, share, args.size, args.depth)
                                           for c in range(args.connections)]))
        puts = time.monotonic() - start
    manifest = []
    sock = connect(port, pem)
    f = sock.makefile("rb")
    for _ in range(2):
        start = time.monotonic()
        sock.sendall(b"GET /manifest/1 HTTP/1.1\r\nHost: localhost\r\n\r\n")
        errors += read_answer(f)[0] != 200
        manifest.append(time.monotonic() - start)
    sock.close()
    server.stdin.close()
    _, _, usage = os.wait4(server.pid, 0)
    done = share * args.connections
    return (done / puts, (usage.ru_utime + usage.ru_stime) * 1e6 / done, manifest[0],
            manifest[1], errors)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=4000)
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--depth", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--against", help="another version of the service's script")
    args = parser.parse_args()
    scripts = [("this", SERVER)] + ([("against", args.against)] if args.against else [])
    results = {label: [] for label, _ in scripts}
    failed = 0
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        pem, key = certificate(folder)
        for _ in range(args.rounds):
            for label, script in scripts:
                figures = measure(script, args, folder, pem, key)
                results[label].append(figures)
                failed += figures[4]
    print("%d PUTs of %d bytes over %d connection(s), %d in flight each, load %s at the start; "
          "medians of %d rounds:" % (args.files, args.size, args.connections, args.depth, load,
                                     args.rounds))
    for label, _ in scripts:
        rows = results[label]
        print("  %-8s %6.0f files/s  %5.0f us CPU/file  manifest %.2f s built, %.2f s kept" % (
            label, *(statistics.median(r[i] for r in rows) for i in range(4))))
    print("%d errors" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
