#!/usr/bin/env python3
"""Whole-service restore benchmark: the optimised service against restic and the plain tools.

    restore_bench.py <build folder> [--corpus DIR] [--full] [--work DIR] [--skip-baselines]
                     [--compare BUILD] [--runs N] [--server-cores LIST]

The corpus (default: copies of /usr/share/doc and /usr/share/locale made once under the work
folder; --full: all of /usr/share) is backed up once through the service to the storage test
service over https on loopback. Then every file's newest version is restored to a new folder in
one request, queued in the service's restore queue as the configuration program queues a
request of many files, and started over the pipe; the restored files are compared with the
corpus by SHA-256. Figures: wall seconds, CPU seconds (user + system) and peak RSS of the
service during the restore, and the seconds the job's own thread, which runs every download,
spent on a CPU and waiting for one (at load it waits more than it runs).

Baselines, each over the same data:
  restic   `restic restore` of the corpus from a local repository;
  curl     one curl fetching every stored object from the storage test service (16 at a time,
           as the restore's pipeline depth), which is also that service's own ceiling;
  openssl  `openssl enc -d` (AES-256-CBC) of the same stored bytes, one stream;
  cp       `cp -a` of the corpus to a new folder.
A restore is a pipeline of the last three, so it can go no faster than the slowest of them:
"stages" is that slowest time, and the ratio stages/service is the share of that bound the
service reaches (1.0: as fast as the slowest stage alone).

With --compare, the same request is restored by another build's service too (the service is
stopped and started again on the same data with the other binary), in turns with this one's,
--runs times (default 1), each run beside one curl fetch: the ratios of one run share the
machine's load of that moment, which on a shared machine moves more than the change measured.

--server-cores runs the storage and account test services on other CPUs, as in backup_bench.py.

Every timed step starts with nothing of the steps before left to write (os.sync): the service
makes restored files durable with a flush of their file system, which would otherwise also write
the backup's stored objects or the last restore's removal, as it would any other program's
unsaved data there (the service's log tells when that made it flush file by file).

Standard library only. The work folder must lie where the service does not leave it out (not
/tmp), on a short path: the storage test service keeps an object under a folder named by its
name in hexadecimal, so names over 127 bytes fail there.
"""

import argparse
import hashlib
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing written into the source tree
BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
import backup_bench  # noqa: E402  (the services, the sign-in, the first backup)
from backup_bench import TOP, follow_job, run, timed  # noqa: E402

BEGIN_RESTORE = 51
PIPELINE_DEPTH = 16  # the service's default "restorepipelinedepth"


class Services(backup_bench.Services):
    def start_server(self, args, field):
        # The account service writes its records into its folder, which must exist.
        os.makedirs(os.path.join(self.work, "account"), exist_ok=True)
        return super().start_server(args, field)

    def run_build(self, build):
        """Stops the service and starts `build`'s on the same data."""
        self.service.terminate()
        self.service.wait(timeout=120)
        self.children.remove(self.service)
        bin_ = os.path.dirname(self.svc)
        shutil.copy(os.path.join(build, "service/app/brellocsvc"), self.svc)
        # The libraries beside it, found first: the program's own search path names the build
        # folder it was linked in. A build without the command line's library has the launcher
        # that loads only the service library.
        for library in ("libbrellocbackup.so", "libbrelloccli.so"):
            if os.path.exists(os.path.join(build, "service/app", library)):
                shutil.copy(os.path.join(build, "service/app", library), bin_)
        self.service = subprocess.Popen([self.svc, "/d"], env=dict(self.env, LD_LIBRARY_PATH=bin_),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.children.append(self.service)
        self.service.stdout.readline()  # the banner: start-up is complete


def user_key():
    """The account's AES key, as the service derives it from the bench's key text."""
    once = hashlib.sha512(backup_bench.KEY_TEXT.encode()).digest()
    return hashlib.sha512(once).digest()[:32]


def newest_manifest(data):
    names = [n for n in os.listdir(data) if n.startswith("manifest.dat")
             and n.replace("manifest.dat", "").replace(".", "").isdigit() or n == "manifest.dat"]
    return max((os.path.join(data, n) for n in names), key=os.path.getmtime)


def stored_versions(services, corpus):
    """(name, version, stored size, mtime, ctime, attribs) of every file of the corpus."""
    data = os.path.join(services.root, "var/lib/brelloc")
    db = sqlite3.connect(f"file:{newest_manifest(data)}?mode=ro", uri=True)
    rows = db.execute(
        "SELECT f.filename, p.backuptime, p.filesize, p.mtime, p.ctime, p.attribs FROM files f "
        "JOIN patches p ON p.file_id = f.rowid WHERE p.backuptime = (SELECT MAX(backuptime) "
        "FROM patches WHERE file_id = f.rowid) AND p.filesize >= 0").fetchall()
    db.close()
    return [r for r in rows if r[0].startswith(corpus + "/")]


def queue_restore(services, versions, corpus, target):
    """Queues one request restoring `versions` below `target`, without a key of its own (the
    service's stored keys serve), as the requesting user."""
    state = os.path.join(services.root, "var/lib/brelloc/state.dat")
    db = sqlite3.connect(state, timeout=60)
    with db:
        cur = db.execute(
            "INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key, "
            "internal, requester) VALUES (?, 'bench', 'bench', '', 0, ?)",
            (int(time.time()), os.getuid()))
        restore_id = cur.lastrowid
        db.executemany(
            "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime, "
            "attributes, target_path, overwrite, mtime, origin) VALUES (?,?,?,?,?,?,?,0,?,0)",
            [(restore_id, name, size, version, ctime, attribs,
              os.path.join(target, os.path.relpath(name, corpus)), mtime)
             for name, version, size, mtime, ctime, attribs in versions])
    db.close()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle(pid, limit=30.0):
    """Waits until the service's resident memory stops falling (the job before has handed its
    memory back: it does so after its end message), so that the restore's peak is its own.
    The resident MiB it settled at."""
    last = resident_kib(pid)
    steady = 0
    deadline = time.monotonic() + limit
    while steady < 5 and time.monotonic() < deadline:
        time.sleep(0.2)
        now = resident_kib(pid)
        steady = steady + 1 if now >= last - 256 else 0
        last = min(last, now)
    return last / 1024


class JobThreadWatch:
    """The restore job's own thread's scheduler figures while it runs: seconds on a CPU and
    seconds waiting for one (/proc/<pid>/task/<tid>/schedstat). The job's thread and its
    helpers are the threads that start after the watch: the job's thread, which runs every
    download, is the one of them that ran longest."""

    def __init__(self, pid):
        self.tasks = f"/proc/{pid}/task"
        self.before = set(os.listdir(self.tasks))
        self.figures, self.done = {}, threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.wait(0.05):
            try:
                tids = set(os.listdir(self.tasks)) - self.before
            except OSError:  # the service ended
                return
            for tid in tids:
                try:
                    with open(f"{self.tasks}/{tid}/schedstat") as f:
                        running, waiting, _ = (int(x) for x in f.read().split())
                except OSError:  # ended meanwhile
                    continue
                self.figures[tid] = (running / 1e9, waiting / 1e9)

    def stop(self):
        """(on-CPU s, waiting-for-a-CPU s) of the job's thread, as last seen."""
        self.done.set()
        self.thread.join()
        return max(self.figures.values(), default=(0.0, 0.0))


def restore(services):
    """(wall, cpu, peak MiB, result, files, (job thread on-CPU s, waiting s)) of the queued
    restore, from its start to its end."""
    print(f"service resident before the restore: {settle(services.service.pid):.1f} MiB")
    watch = JobThreadWatch(services.service.pid)
    # A generic message: int1, value, int2 and an empty text.
    wall, cpu, peak, message = services.follow(
        lambda sock: sock.sendall(struct.pack("<IIIqII", BEGIN_RESTORE, 20, 0, 0, 0, 0)),
        follow_job.FINISH_RESTORE)
    return wall, cpu, peak, message[0], message[2], watch.stop()


def regular_files(folder):
    for d, _, fs in os.walk(folder):
        for f in fs:
            path = os.path.join(d, f)
            if os.path.isfile(path) and not os.path.islink(path):
                yield os.path.relpath(path, folder)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def differing(corpus, restored, names):
    return [n for n in names if not os.path.isfile(os.path.join(restored, n))
            or sha256(os.path.join(corpus, n)) != sha256(os.path.join(restored, n))]


def curl_fetch(services, versions, work):
    """Times one curl fetching every stored object, PIPELINE_DEPTH at a time; the folder it
    fetched into, objects named by their index."""
    storage = os.path.join(work, "storage", "objects")
    container = os.listdir(storage)[0]
    fetched = os.path.join(work, "fetched")
    shutil.rmtree(fetched, ignore_errors=True)
    os.makedirs(fetched)
    config = os.path.join(work, "curl.conf")
    with open(config, "w") as f:
        for i, (name, version, *_rest) in enumerate(versions):
            path = urllib.parse.quote(name, safe="")
            f.write(f'url = "https://localhost:{services.storage_port}/namedObjects/'
                    f'{container}/{path}?versionId={version}"\n')
            f.write(f'output = "{fetched}/{i}"\n')
    figures = timed(["curl", "--silent", "--fail", "--parallel", "--parallel-max",
                     str(PIPELINE_DEPTH), "--cacert", os.path.join(services.tls, "ca.pem"),
                     "--config", config])
    return figures, fetched


def compare_builds(services, builds, runs, versions, corpus, names, work):
    """Restores the request with each build's service in turns, `runs` times, each run with one
    curl fetch; prints each run's figures and ratios."""
    target = os.path.join(work, "restored")
    print(f"\n{'run':>3} {'tool':8} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'curl/wall':>9} "
          f"{'load':>5} {'job on':>7} {'job wait':>8}")
    ratios = {b: [] for b in builds}
    for n in range(runs):
        # Alternating the order keeps a drift of the machine's load from favouring one.
        order = builds if n % 2 == 0 else builds[::-1]
        os.sync()
        (curl_wall, curl_cpu, curl_peak), fetched = curl_fetch(services, versions, work)
        shutil.rmtree(fetched, ignore_errors=True)
        print(f"{n:3} {'curl':8} {curl_wall:8.2f} {curl_cpu:8.2f} {curl_peak:9.1f}")
        for build in order:
            services.run_build(build)
            shutil.rmtree(target, ignore_errors=True)
            queue_restore(services, versions, corpus, target)
            os.sync()
            wall, cpu, peak, result, files, (job_on, job_wait) = restore(services)
            wrong = differing(corpus, target, names)
            if result != 0 or wrong:
                raise RuntimeError(f"{build}: result 0x{result & 0xffffffff:08x}, "
                                   f"{len(wrong)} files differ or are missing")
            shutil.rmtree(target, ignore_errors=True)
            ratios[build].append(curl_wall / wall)
            label = "ours" if build == builds[0] else "other"
            print(f"{n:3} {label:8} {wall:8.2f} {cpu:8.2f} {peak:9.1f} {curl_wall / wall:9.2f} "
                  f"{os.getloadavg()[0]:5.1f} {job_on:7.2f} {job_wait:8.2f}")
    for build in builds:
        r = sorted(ratios[build])
        print(f"{build}: curl/wall median {r[len(r) // 2]:.2f} (of {', '.join(f'{x:.2f}' for x in r)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--work", default=os.path.join(TOP, "build", "rb"))
    parser.add_argument("--corpus")
    parser.add_argument("--full", action="store_true", help="all of /usr/share")
    parser.add_argument("--skip-baselines", action="store_true")
    parser.add_argument("--compare", metavar="BUILD",
                        help="another build folder whose service restores in turns with this one's")
    parser.add_argument("--runs", type=int, default=1)
    backup_bench.add_server_cores_option(parser)
    args = parser.parse_args()
    backup_bench.SERVER_CORES = args.server_cores
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    corpus = args.corpus or os.path.join(work, "corpus")
    if not args.corpus:
        shutil.rmtree(corpus, ignore_errors=True)
        if args.full:
            run("cp", "-a", "/usr/share", corpus)
        else:
            os.makedirs(corpus)
            for part in ("doc", "locale"):
                run("cp", "-a", "/usr/share/" + part, os.path.join(corpus, part))
    corpus = os.path.abspath(corpus)
    names = sorted(regular_files(corpus))
    size = sum(os.path.getsize(os.path.join(corpus, n)) for n in names)
    print(f"corpus: {corpus}: {len(names)} files, {size / 1e6:.0f} MB")

    rows = []
    services = Services(os.path.abspath(args.build), work)
    try:
        services.sign_in_and_select(corpus)
        wall, _, _, result, sent, *_ = services.backup()
        print(f"first backup: result {result}, {sent / 1e6:.0f} MB sent in {wall:.1f} s")
        if result not in follow_job.BACKUP_SUCCESS:
            raise RuntimeError(f"the backup failed: 0x{result & 0xffffffff:08x}")
        versions = stored_versions(services, corpus)
        if args.compare:
            compare_builds(services, [os.path.abspath(args.build), os.path.abspath(args.compare)],
                           args.runs, versions, corpus, names, work)
            return
        target = os.path.join(work, "restored")
        shutil.rmtree(target, ignore_errors=True)
        queue_restore(services, versions, corpus, target)
        os.sync()
        wall, cpu, peak, result, files, (job_on, job_wait) = restore(services)
        rows.append(("service", wall, cpu, peak))
        print(f"job thread: {job_on:.2f} s on a CPU, {job_wait:.2f} s waiting for one")
        wrong = differing(corpus, target, names)
        print(f"service restore: result 0x{result & 0xffffffff:08x}, {files} files of "
              f"{len(versions)} queued, {len(wrong)} of {len(names)} differ or are missing")
        if not args.skip_baselines:
            (wall, cpu, peak), fetched = curl_fetch(services, versions, work)
            rows.append(("curl", wall, cpu, peak))
    finally:
        services.close()

    if not args.skip_baselines:
        joined = os.path.join(work, "stored.bin")
        with open(joined, "wb") as out:
            for i in range(len(versions)):
                with open(os.path.join(fetched, str(i)), "rb") as f:
                    shutil.copyfileobj(f, out)
        shutil.rmtree(fetched, ignore_errors=True)
        rows.append(("openssl", *timed(["openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K",
                                        user_key().hex(), "-iv", "00" * 16, "-in", joined,
                                        "-out", "/dev/null"])))
        os.remove(joined)
        copied = os.path.join(work, "copied")
        shutil.rmtree(copied, ignore_errors=True)
        rows.append(("cp", *timed(["cp", "-a", corpus, copied])))
        shutil.rmtree(copied, ignore_errors=True)
        repo = os.path.join(work, "restic-repo")
        shutil.rmtree(repo, ignore_errors=True)
        env = dict(os.environ, RESTIC_PASSWORD="bench")
        run("restic", "init", "--repo", repo, env=env, stdout=subprocess.DEVNULL)
        run("restic", "backup", "--repo", repo, "--quiet", corpus, env=env)
        restic_target = os.path.join(work, "restic-restored")
        shutil.rmtree(restic_target, ignore_errors=True)
        rows.append(("restic", *timed(["restic", "restore", "latest", "--repo", repo,
                                       "--target", restic_target], env)))
        shutil.rmtree(repo, ignore_errors=True)
        shutil.rmtree(restic_target, ignore_errors=True)
    shutil.rmtree(os.path.join(work, "restored"), ignore_errors=True)

    print(f"\n{'tool':8} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}")
    for tool, wall, cpu, peak in rows:
        print(f"{tool:8} {wall:8.2f} {cpu:8.2f} {peak:9.1f}")
    figures = {t: (w, c, m) for t, w, c, m in rows}
    ours = figures["service"]
    if "restic" in figures:
        restic = figures["restic"]
        print(f"service/restic wall {ours[0] / restic[0]:.2f}, cpu {ours[1] / restic[1]:.2f}")
        stages = max(figures[t][0] for t in ("curl", "openssl", "cp"))
        slowest = max(("curl", "openssl", "cp"), key=lambda t: figures[t][0])
        print(f"stages (slowest: {slowest}) {stages:.2f} s; stages/service {stages / ours[0]:.2f}")


if __name__ == "__main__":
    main()
