#!/usr/bin/env python3
"""The storage test service's own ceiling: small whole-object PUTs over keep-alive https.

Usage: storage_server_load.py [--files N] [--size BYTES] [--connections C]

Starts testing/servers/storage_server.py on a private root with a throw-away certificate,
sends N plain PUTs of SIZE bytes over C keep-alive connections (as the client sends files
below its resumable size), then reads the manifest once. Prints files per second; the service
must go well past what a backup of small files asks of it, or it is the limit of the figure.
"""

import argparse
import http.client
import os
import ssl
import subprocess
import sys
import tempfile
import threading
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--connections", type=int, default=4)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        pem, key = certificate(folder)
        root = os.path.join(folder, "root")
        server = subprocess.Popen([sys.executable, SERVER, "--root", root, "--tls-port", "0",
                                   "--cert", pem, "--key", key],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        port = int(server.stdout.readline().split()[3])
        context = ssl.create_default_context(cafile=pem)
        body = os.urandom(args.size)
        errors = []

        def worker(first, count):
            connection = http.client.HTTPSConnection("localhost", port, context=context)
            for i in range(first, first + count):
                name = urllib.parse.quote("/home/u/load/%06d.bin" % i, safe="")
                connection.request("PUT", "/namedObjects/1/" + name, body=body,
                                   headers={"Content-Type": "application/octet-stream"})
                answer = connection.getresponse()
                answer.read()
                if answer.status != 201:
                    errors.append(answer.status)
            connection.close()

        share = args.files // args.connections
        threads = [threading.Thread(target=worker, args=(c * share, share))
                   for c in range(args.connections)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        puts = time.monotonic() - start
        start = time.monotonic()
        connection = http.client.HTTPSConnection("localhost", port, context=context)
        connection.request("GET", "/manifest/1")
        manifest = connection.getresponse().read()
        listing = time.monotonic() - start
        server.stdin.close()
        server.wait()
        done = share * args.connections
        print("%d PUTs of %d bytes over %d connections: %.1f s, %.0f files/s; manifest of "
              "%d bytes in %.2f s; %d errors" % (done, args.size, args.connections, puts,
                                                 done / puts, len(manifest), listing,
                                                 len(errors)))
        return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
