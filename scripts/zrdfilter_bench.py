"""The change monitor's benchmark; run by scripts/zrdfilter_bench.sh inside a mount namespace."""
import os
import socket
import struct
import subprocess
import sys
import statistics
import tempfile
import threading
import time

ROTATE, STATUS = 0x88004, 0x84008
host_program = sys.argv[1]
seconds = float(os.environ.get("ZRDFILTER_BENCH_SECONDS", "10"))
work = tempfile.mkdtemp(prefix="zrdfilter-bench-")
mnt = os.path.join(work, "mnt")
root = os.path.join(work, "root")
os.environ["BRELLOC_ROOT"] = root


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def rule(volume, path):
    return (volume + ":" + path + "\n").encode("utf-16-le")


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        assert self.read(4) == b"\0\0\0\0", "the control device is busy"

    def read(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise RuntimeError("the host closed the connection")
            data += chunk
        return data

    def call(self, code, data, out):
        self.sock.sendall(struct.pack("<III", code, len(data), out) + data)
        status, size = struct.unpack("<II", self.read(8))
        return status, self.read(size)

    def rotate(self, path):
        status, _ = self.call(ROTATE, (path + "\0").encode("utf-16-le"), 8192)
        assert status == 0, hex(status)

    def status(self):
        return struct.unpack("<II", self.call(STATUS, b"", 8)[1])


def start_host():
    proc = subprocess.Popen([host_program, "--only", mnt], stdout=subprocess.PIPE,
                            stderr=open(os.path.join(work, "host.log"), "a"))
    line = proc.stdout.readline().decode()
    assert line.startswith("READY "), line
    return proc, Client(line[6:].strip())


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    run("truncate", "-s", "4G", os.path.join(work, "fs.img"))
    run("mkfs.ext4", "-q", os.path.join(work, "fs.img"))
    os.makedirs(mnt)
    run("mount", "-o", "loop", os.path.join(work, "fs.img"), mnt)
    data = os.path.join(root, "var/lib/brelloc")
    conf = os.path.join(root, "etc/brelloc")
    os.makedirs(data)
    os.makedirs(conf)
    open(os.path.join(conf, "brelloc.flt"), "wb").write(rule(mnt, "/"))
    open(os.path.join(conf, "brelloc.blk"), "wb").write(rule(mnt, "/excluded"))
    run(host_program, "--register")
    tar = os.path.join(work, "share.tar")
    run("tar", "cf", tar, "-C", "/usr", "share")

    def unpack(n):
        target = os.path.join(mnt, "u%d" % n)
        os.makedirs(target)
        begin = time.monotonic()
        run("tar", "xf", tar, "-C", target)
        run("sync", "-f", target)
        elapsed = time.monotonic() - begin
        run("rm", "-rf", target)
        run("sync", "-f", mnt)
        return elapsed

    unpack(0)  # warms the page cache with the tar
    without, with_host = [], []
    proc, client = start_host()
    peak = 0
    n = 1
    for _ in range(int(os.environ.get("ZRDFILTER_BENCH_RUNS", "5"))):
        # Without the host: it is stopped and its marks gone.
        proc.terminate()
        proc.wait()
        without.append(unpack(n)); n += 1
        proc, client = start_host()
        with_host.append(unpack(n)); n += 1
        peak = max(peak, peak_kib(proc.pid))
    a, b = min(without), min(with_host)
    print("overhead: unpack without host %.2f s, with host %.2f s, ratio %.3f" % (a, b, b / a))
    # Each pair ran back to back, so its ratio sees the same machine load; the median of the
    # pairs is the steadier figure on a busy machine.
    ratios = sorted(w / o for o, w in zip(without, with_host))
    print("overhead: pair ratios %s, median %.3f" % (
        " ".join("%.3f" % r for r in ratios), statistics.median(ratios)))

    # Sustained rate: one writer as fast as it can while the log is rotated every second.
    folder = os.path.join(mnt, "rate")
    os.makedirs(folder)
    client.status()
    stop = threading.Event()
    created = [0]

    def writer():
        i = 0
        while not stop.is_set():
            with open(os.path.join(folder, "f%d" % i), "wb"):
                pass
            i += 1
        created[0] = i

    # Every line of the run goes to the logs rotated here.
    k = 1
    logs = [os.path.join(data, "rate.%d" % k)]
    client.rotate(logs[-1])
    thread = threading.Thread(target=writer)
    begin = time.monotonic()
    thread.start()
    while time.monotonic() - begin < seconds:
        time.sleep(1)
        k += 1
        logs.append(os.path.join(data, "rate.%d" % k))
        client.rotate(logs[-1])
        peak = max(peak, peak_kib(proc.pid))
    stop.set()
    thread.join()
    elapsed = time.monotonic() - begin
    marker = os.path.join(folder, "marker")
    open(marker, "wb").close()
    names = set()
    while "/rate/marker" not in names:
        k += 1
        logs.append(os.path.join(data, "rate.%d" % k))
        client.rotate(logs[-1])
        for log in logs[:-1]:
            text = open(log, "rb").read().decode("utf-16-le")
            for line in text.split("\n"):
                fields = line.split("|")
                if len(fields) >= 4 and fields[3] == "CREATE":
                    names.add(fields[2])
    missing = sum(1 for i in range(created[0]) if "/rate/f%d" % i not in names)
    code, word = client.status()
    peak = max(peak, peak_kib(proc.pid))
    print("rate: %d files in %.1f s = %.0f files/s, %d rotations, %d missing, status %d/%08x"
          % (created[0], elapsed, created[0] / elapsed, k, missing, code, word))
    print("memory: host peak resident %d KiB" % peak)
    proc.terminate()
    proc.wait()
    run("umount", mnt)
    run("rm", "-rf", work)


main()
