#!/usr/bin/env python3
"""The storage test service's own ceiling: uploads shaped as the backup service sends them.

Usage: storage_server_load.py [--files N] [--size BYTES] [--corpus DIR] [--connections C]
                              [--depth D] [--rounds R] [--against SERVER_SCRIPT]
       storage_server_load.py --watch PID [--interval SECONDS]

Starts testing/servers/storage_server.py on a private root with a throw-away certificate and
uploads N files of SIZE bytes (or, with --corpus, one file of each size a folder's files have,
under their own names) over C connections, each from a client process of its own with D
requests in flight, as the service's upload does: files up to its plain size go in one PUT,
larger ones as an announcing PUT answered 307 and a data PUT to the location it names. The
defaults are the service's own: 4 connections, 500 requests in flight over them. Then reads the
manifest twice (built, then kept). Prints files/s, MB/s, the service's CPU per file (all its
processes), how busy its busiest worker process was (one connection is answered by one
process, so a busy fraction near 1 is a saturated worker), and the clients' own busiest process
(near 1: the clients, not the service, are the limit). With --against, another version of the
script is measured in turn (A, B, A, B ...) at the same load.

--watch PID samples the worker processes of a running storage test service (the process that
printed its ports) until it ends or this script is interrupted, and prints each worker's CPU
seconds and busy fraction, overall and in its busiest second: run it beside a backup to see
whether the service is what the backup waits for.
"""

import argparse
import hashlib
import multiprocessing
import os
import resource
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "testing", "servers", "storage_server.py")

# The backup service's upload: files up to this size (halvexclient.maxnonresumablesize) go in
# one plain PUT; its job spreads "pipelinedepth" requests over "storage.connections".
PLAIN_LIMIT = 65536
SERVICE_CONNECTIONS = 4
SERVICE_IN_FLIGHT = 500
CONTAINER = 0
# The fields the service sends with every upload.
COMMON = (b"Authorization: Basic YmVuY2hAZXhhbXBsZS5jb206YmVuY2g=\r\nUser-Agent: load/1\r\n"
          b'X-Meta: filesystem.access_time="Tue, 15 Dec 2026 06:30:55.737636 GMT", '
          b'filesystem.creation_time="Tue, 15 Dec 2026 09:20:45.018302 GMT", '
          b'filesystem.modification_time="Tue, 24 Mar 2026 03:15:22 GMT", type=file\r\n')
# Ciphertext does not compress: bodies are slices of random bytes.
BODY = os.urandom(1 << 20)


def certificate(folder):
    key, pem = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", pem,
                    "-days", "1", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return pem, key


def connect(port, authority):
    raw = socket.create_connection(("127.0.0.1", port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ssl.create_default_context(cafile=authority).wrap_socket(
        raw, server_hostname="localhost")


def read_answer(f):
    """(status, Location or None, body) of one answer with a Content-Length."""
    status = f.readline()
    length, location = 0, None
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.partition(b":")
        name = name.lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"location":
            location = value.strip()
    return int(status.split()[1]), location, f.read(length)


def send_body(sock, size):
    while size > 0:
        piece = min(size, len(BODY))
        sock.sendall(memoryview(BODY)[:piece])
        size -= piece


def put_head(target, length, extra=b""):
    return (b"PUT %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n%s\r\n" %
            (target, length, extra))


def client(port, authority, uploads, depth, ready, results):
    """Sends `uploads` ((name, size) pairs) with up to `depth` requests unanswered, as the
    service's upload does, once every client is connected (`ready`, a barrier); puts (refused
    answers, requests, CPU seconds spent sending) on `results`. One thread both writes and
    reads: a TLS connection is not to be used by two threads at once."""
    sock = connect(port, authority)
    f = sock.makefile("rb")
    ready.wait()
    began = process_seconds()
    errors = requests = 0
    pending = []  # each unanswered request: None, or the size and fields of its data PUT
    head = 0
    queue = iter(uploads)
    more = True
    while more or head < len(pending):
        while more and len(pending) - head < depth:
            item = next(queue, None)
            if item is None:
                more = False
                break
            name, size = item
            raw = os.fsencode(name)
            target = b"/namedObjects/%d/%s" % (CONTAINER, urllib.parse.quote(
                raw, safe="").encode())
            object_id = hashlib.sha1(raw).hexdigest().encode()
            common = COMMON + b"X-Objectid: %s\r\n" % object_id
            if size <= PLAIN_LIMIT:
                sock.sendall(put_head(target, size, common +
                                      b"Content-Encoding: x-ciphertext\r\n"))
                send_body(sock, size)
                pending.append(None)
            else:
                sock.sendall(put_head(target, 0, common + b"X-Eventual-Content-Length: %d\r\n"
                                      b"X-Eventual-Content-Encoding: x-ciphertext\r\n" % size))
                pending.append((size, common))
            requests += 1
        if head == len(pending):
            break
        status, location, _ = read_answer(f)
        follow = pending[head]
        head += 1
        if follow is None:
            errors += status not in (200, 201)
        elif status != 307 or location is None:
            errors += 1
        else:
            size, common = follow
            sock.sendall(put_head(location, size, common + b"Content-Encoding: x-ciphertext\r\n"))
            send_body(sock, size)
            pending.append(None)
            requests += 1
        if head > 4096:  # keep the list short
            del pending[:head]
            head = 0
    sock.close()
    results.put((errors, requests, process_seconds() - began))


def process_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def process_times(pid):
    """(CPU seconds, seconds runnable but waiting for a CPU) of a live process, all its
    threads: a process that is short of neither is waiting for its peer."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    queued = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                queued += int(f.read().split()[1])
        except (OSError, IndexError):
            pass  # a thread that ended
    return cpu, queued / 1e9


def worker_pids(server_pid):
    with open("/proc/%d/task/%d/children" % (server_pid, server_pid)) as f:
        return [int(p) for p in f.read().split()]


class WorkerWatch:
    """Samples a storage test service's worker processes: the share of the time each one ran
    (busy) and was ready to run but waited for a CPU (queued), over the whole watch and in its
    busiest `interval`. A worker whose busy and queued shares add up to about 1 is saturated;
    one well below that waits: for its clients, or on the file system (another worker's
    change of the same folder, the journal)."""

    def __init__(self, server_pid, interval=1.0, timeline=None):
        self.pids = worker_pids(server_pid)
        self.interval = interval
        self.timeline = timeline  # told (seconds from the start, [(busy, queued)] by worker)
        self.last = self.times()
        # Summed over the intervals: a thread that ends takes its own figures along.
        self.total = {pid: [0.0, 0.0] for pid in self.pids}
        self.peak = {pid: (0.0, 0.0) for pid in self.pids}
        self.start = self.stamp = time.monotonic()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def times(self):
        return {pid: process_times(pid) for pid in self.pids}

    def sample(self):
        try:
            now_times = self.times()
        except OSError:
            return False  # the service ended
        now = time.monotonic()
        span = now - self.stamp
        if span > 0:
            shares = []
            for pid in self.pids:
                deltas = [max(0.0, now_times[pid][i] - self.last[pid][i]) for i in range(2)]
                for i in range(2):
                    self.total[pid][i] += deltas[i]
                shares.append(tuple(d / span for d in deltas))
            for pid, share in zip(self.pids, shares):
                if sum(share) > sum(self.peak[pid]):
                    self.peak[pid] = share
            if self.timeline:
                self.timeline(now - self.start, shares)
        self.last, self.stamp = now_times, now
        return True

    def run(self):
        while not self.done.wait(self.interval) and self.sample():
            pass

    def stop(self):
        """[(pid, CPU seconds, (busy, queued) overall, (busy, queued) in the busiest
        interval)], busiest first."""
        self.done.set()
        self.thread.join()
        self.sample()
        wall = max(self.stamp - self.start, 1e-9)
        rows = []
        for pid in self.pids:
            cpu, queued = self.total[pid]
            rows.append((pid, cpu, (cpu / wall, queued / wall), self.peak[pid]))
        return sorted(rows, key=lambda r: -r[1])


def start_server(script, root, certificate_file, key_file, workers=None, cores=None):
    """The service on `cores` (a set of CPUs; None: this process's own)."""
    args = [sys.executable, script, "--root", root, "--tls-port", "0", "--cert",
            certificate_file, "--key", key_file]
    if workers:
        args += ["--workers", str(workers)]
    server = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL,
                              preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores
                              else None)
    return server, int(server.stdout.readline().split()[3])


def upload(server_pid, port, authority, uploads, connections, depth):
    """Sends `uploads` from `connections` client processes, one connection each; (seconds,
    refused answers, requests, busiest client's busy fraction, the service's workers as
    WorkerWatch.stop gives them)."""
    context = multiprocessing.get_context("fork")
    ready = context.Barrier(connections + 1)
    results = context.Queue()
    clients = [context.Process(target=client, args=(port, authority, uploads[c::connections],
                                                    depth, ready, results))
               for c in range(connections)]
    for c in clients:
        c.start()
    # Forked before the watch's thread starts.
    watch = WorkerWatch(server_pid)
    ready.wait()
    start = time.monotonic()
    done = [results.get() for _ in clients]
    seconds = time.monotonic() - start
    workers = watch.stop()
    for c in clients:
        c.join()
    return (seconds, sum(r[0] for r in done), sum(r[1] for r in done),
            max(r[2] for r in done) / seconds, workers)


def ceiling(script, uploads, root, authority, certificate_file, key_file,
            connections=SERVICE_CONNECTIONS, depth=SERVICE_IN_FLIGHT // SERVICE_CONNECTIONS,
            workers=None, cores=None):
    """The service's figures for one upload of `uploads` to a fresh instance on `root` (on
    `cores`, as start_server): a dict of files/s, MB/s, its workers' CPU us per file, the
    busiest worker's busy fraction, the busiest client's busy fraction, requests, errors, and
    the manifest's seconds built and kept."""
    server, port = start_server(script, root, certificate_file, key_file, workers, cores)
    try:
        seconds, errors, requests, client_busy, rows = upload(server.pid, port, authority,
                                                              uploads, connections, depth)
        manifest = []
        sock = connect(port, authority)
        f = sock.makefile("rb")
        for _ in range(2):
            start = time.monotonic()
            sock.sendall(b"GET /manifest/%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % CONTAINER)
            errors += read_answer(f)[0] != 200
            manifest.append(time.monotonic() - start)
        sock.close()
    finally:
        server.stdin.close()
        server.wait()
    files = len(uploads)
    total = sum(size for _, size in uploads)
    return {"files/s": files / seconds, "MB/s": total / 1e6 / seconds,
            "cpu us/file": sum(r[1] for r in rows) * 1e6 / files,
            "worker busy": rows[0][2][0], "worker queued": rows[0][2][1],
            "workers": [r[2] for r in rows], "client busy": client_busy, "requests": requests,
            "errors": errors, "manifest built": manifest[0], "manifest kept": manifest[1],
            "seconds": seconds}


def corpus_uploads(folder):
    """(name, size) of each regular file under `folder` (no link followed)."""
    uploads = []
    for d, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(d, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if st.st_mode & 0o170000 == 0o100000:
                uploads.append((path, st.st_size))
    return uploads


def describe(figures):
    return ("%6.0f files/s %6.1f MB/s  %5.0f us CPU/file  busiest worker %3.0f%% (+%2.0f%% "
            "queued), client %3.0f%%" % (
                figures["files/s"], figures["MB/s"], figures["cpu us/file"],
                100 * figures["worker busy"], 100 * figures["worker queued"],
                100 * figures["client busy"]))


def workers_text(shares):
    """Each worker's busy share, and its queued share after "+"."""
    return " ".join("%.0f+%.0f%%" % (100 * busy, 100 * queued) for busy, queued in shares)


def watch_main(pid, interval, timeline):
    def line(at, busy):
        print("%7.1f s  %s" % (at, workers_text(busy)), flush=True)
    watch = WorkerWatch(pid, interval, line if timeline else None)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.wait(interval):
        if not os.path.exists("/proc/%d" % pid):
            break
    print("storage test service %d: each worker's CPU s, busy+queued overall and in its busiest "
          "%.1f s:" % (pid, interval))
    for worker, cpu, overall, peak in watch.stop():
        print("  %7d %8.2f  %s  %s" % (worker, cpu, workers_text([overall]),
                                      workers_text([peak])))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=4000)
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--corpus", help="upload this folder's files (sizes and names)")
    parser.add_argument("--connections", type=int, default=SERVICE_CONNECTIONS)
    parser.add_argument("--depth", type=int, default=SERVICE_IN_FLIGHT // SERVICE_CONNECTIONS,
                        help="requests in flight on each connection")
    parser.add_argument("--workers", type=int, help="the service's --workers")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--against", help="another version of the service's script")
    parser.add_argument("--watch", type=int, metavar="PID",
                        help="watch a running storage test service's workers instead")
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--timeline", action="store_true",
                        help="with --watch, a line per interval: each worker's busy fraction")
    args = parser.parse_args()
    if args.watch:
        return watch_main(args.watch, args.interval, args.timeline)
    if args.corpus:
        uploads = corpus_uploads(args.corpus)
    else:
        uploads = [("/home/u/load/%06d.bin" % i, args.size) for i in range(args.files)]
    scripts = [("this", SERVER)] + ([("against", args.against)] if args.against else [])
    results = {label: [] for label, _ in scripts}
    failed = 0
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as folder:
        pem, key = certificate(folder)
        for _ in range(args.rounds):
            for label, script in scripts:
                figures = ceiling(script, uploads, tempfile.mkdtemp(dir=folder), pem, pem, key,
                                  args.connections, args.depth, args.workers)
                results[label].append(figures)
                failed += figures["errors"]
                print("  %-8s %s  workers %s" % (label, describe(figures),
                                                workers_text(figures["workers"])), flush=True)
    print("%d files, %.0f MB, over %d connection(s), %d in flight each, load %s at the start; "
          "medians of %d rounds:" % (len(uploads), sum(s for _, s in uploads) / 1e6,
                                     args.connections, args.depth, load, args.rounds))
    for label, _ in scripts:
        rows = results[label]
        median = {k: statistics.median(r[k] for r in rows) for k in rows[0] if k != "workers"}
        print("  %-8s %s  manifest %.2f s built, %.2f s kept" % (
            label, describe(median), median["manifest built"], median["manifest kept"]))
    print("%d errors" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
