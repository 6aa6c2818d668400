#!/usr/bin/env python3
"""Whole-service backup benchmark: the optimised service against restic and borg.

    backup_bench.py <build folder> [--corpus DIR] [--work DIR] [--changed N] [--skip-baselines]
                    [--baseline restic|borg ...] [--monitor] [--no-change-runs N] [--skip-ceiling] [--compare BUILD]
                    [--first-only]
                    [--setting NAME=VALUE ...] [--server-cores LIST]

The corpus (default: a copy of /usr/share made once under the work folder, which must not lie
under a folder the service leaves out, such as /tmp) is backed up three times by each tool:
a first backup, one with nothing changed (the service repeats it --no-change-runs times, since
its figure drifts with the machine's load), and one after N files (default 100) were changed.
Each tool's first backup starts with the corpus read into the page cache (warm_corpus).
The service backs up to the storage test service over https on loopback, restic and borg to
local repositories. Figures per run: wall seconds, CPU seconds (user + system) and peak RSS of
the backing-up process (the service, or the restic/borg process). The storage test service's
own ceiling is measured first: the corpus's files uploaded as the service uploads them, from
several client processes, with no service involved. Without --monitor the service walks the
corpus each time; with it (root only) the change monitor watches the corpus's file system, as
`make run` has it, and jobs read its log.
With --compare another build's service (main's, say) runs the same backups first, as "other".
With --server-cores (a CPU list such as 0-3) the storage and account test services run on those
CPUs: in use they are peers on other machines, and here they would otherwise take CPU from the
service they serve while restic and borg write their local repositories themselves.

Prints one table, and the ratios against the baselines. Standard library only.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(TOP, "scripts"))
import follow_job  # noqa: E402  (frames and generic messages of the service's pipe)
sys.path.insert(0, os.path.join(TOP, "bench"))
import storage_server_load  # noqa: E402  (the storage test service's own ceiling)

KEY_TEXT = "bench key text"
# The job's stages by the pipe message that opens each (the pipe protocol's numbering): the
# seconds from the start to each one's first message say where a job's wall time goes.
STAGES = {3: "scan", 5: "connect", 6: "manifest", 8: "file states", 9: "sizes",
          10: "processing", 11: "prepare", 13: "send", 32: "deleting", 34: "recording",
          36: "prepared"}
PASSWORD = "bench"


def set_aside(path):
    """Moves a folder left by an earlier step out of the way at once; discard_set_aside removes
    them all when the figures are taken. Removing the storage test service's 65000 objects in
    place took minutes on a loaded machine, between two timed jobs."""
    if os.path.lexists(path):
        trash = os.path.join(os.path.dirname(path), "set-aside")
        os.makedirs(trash, exist_ok=True)
        os.rename(path, os.path.join(trash, f"{os.path.basename(path)}-{time.monotonic_ns()}"))


def discard_set_aside(work):
    shutil.rmtree(os.path.join(work, "set-aside"), ignore_errors=True)


def run(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def process_figures(pid):
    """(CPU seconds, peak RSS in MiB) of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    peak = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1]) / 1024
    return cpu, peak


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def timed(args, env=None):
    """(wall, cpu, peak MiB) of a command run to its end.

    The peak is the child's own high-water mark, read while it runs: its ru_maxrss would keep
    the size of this (large) process from before the exec, which hid every smaller peak."""
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0.0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        try:
            peak = max(peak, process_figures(proc.pid)[1])
        except (OSError, IndexError, ValueError):
            pass
        time.sleep(0.02)
    wall = time.monotonic() - start
    if status != 0:
        raise RuntimeError(f"{args[0]} failed: {proc.stderr.read().decode()[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime, peak


# CPUs of the test services (--server-cores); None: the benchmark's own.
SERVER_CORES = None


def cpu_list(text):
    """The CPUs of a list such as "0-3,6"."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def add_server_cores_option(parser):
    parser.add_argument("--server-cores", type=cpu_list, metavar="LIST",
                        help="run the storage and account test services on these CPUs")


class Services:
    """The storage and account test services and the service, under `work`."""

    def __init__(self, build, work, watch=None, settings=()):
        self.build, self.work = build, work
        self.root = os.path.join(work, "service-root")
        set_aside(self.root)
        set_aside(os.path.join(work, "storage"))
        os.makedirs(os.path.join(work, "storage"))
        os.makedirs(os.path.join(self.root, "bin"))
        self.children = []
        tls = os.path.join(work, "tls")
        if not os.path.exists(os.path.join(tls, "server.pem")):
            os.makedirs(tls, exist_ok=True)
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days",
                "30", "-subj", "/CN=bench CA", cwd=tls, stderr=subprocess.DEVNULL)
            run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj",
                "/CN=localhost", cwd=tls, stderr=subprocess.DEVNULL)
            with open(os.path.join(tls, "server.ext"), "w") as f:
                f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
            run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
                "ca.key", "-CAcreateserial", "-days", "30", "-extfile", "server.ext", "-out",
                "server.pem", cwd=tls, stderr=subprocess.DEVNULL)
        self.tls = tls
        self.storage_port = self.start_server(
            [sys.executable, os.path.join(TOP, "testing/servers/storage_server.py"), "--root",
             os.path.join(work, "storage"), "--tls-port", "0", "--cert",
             os.path.join(tls, "server.pem"), "--key", os.path.join(tls, "server.key")], 3)
        config = os.path.join(work, "config.db")
        if os.path.exists(config):
            os.remove(config)
        run("sqlite3", config, "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT "
            "NULL, forced INTEGER NOT NULL); INSERT INTO params VALUES "
            "('userinfo.allowed_encryption_key_sources', 'DEFAULT,CUSTOMFROMTEXTBOX', 0), "
            "('options.speedcap', '-1', 0);")  # no cap of 1 Mbit/s on uploads
        def text(value):
            return "'" + value.replace("'", "''") + "'"
        for name, value in settings:
            run("sqlite3", config,
                f"INSERT OR REPLACE INTO params VALUES ({text(name)}, {text(value)}, 0)")
        state = os.path.join(work, "account.json")
        with open(state, "w") as f:
            json.dump({"users": [{"user": "bench@example.com", "password": PASSWORD}],
                       "new_machines": {"quota": 1 << 40}, "config": {"body_file": config},
                       "cert": os.path.join(tls, "server.pem"),
                       "key": os.path.join(tls, "server.key")}, f)
        account_data = os.path.join(work, "account")
        shutil.rmtree(account_data, ignore_errors=True)
        os.makedirs(account_data)  # the account service writes its records there
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        self.account_port = self.start_server(
            [python, os.path.join(TOP, "testing/servers/account_service.py"), state,
             account_data], 1)
        bin_ = os.path.join(self.root, "bin")
        self.svc = os.path.join(bin_, "brellocsvc")
        shutil.copy(os.path.join(build, "service/app/brellocsvc"), self.svc)
        shutil.copytree(os.path.join(TOP, "branding/images"), os.path.join(bin_, "images"))
        with open(os.path.join(TOP, "branding/oem.dat")) as f, \
                open(os.path.join(bin_, "oem.dat"), "w") as out:
            for line in f:
                if line.startswith("string - 20535 "):
                    line = f"string - 20535 localhost:{self.storage_port}\n"
                elif line.startswith("string - 20536 "):
                    line = f"string - 20536 https://localhost:{self.account_port}/\n"
                out.write(line)
        shutil.copy(os.path.join(tls, "ca.pem"), os.path.join(bin_, "cacerts.pem"))
        # The build's own service library, whatever library path the copied launcher names.
        self.env = dict(os.environ, BRELLOC_ROOT=self.root,
                        LD_LIBRARY_PATH=os.path.join(build, "service/app"))
        if watch:
            # Up before the service, so that its change-log handler finds the monitor at start.
            filterd = os.path.join(build, "zrdfilter/zrdfilterd")
            run(filterd, "--register", env=self.env)
            log = os.path.join(work, "zrdfilterd.log")
            monitor = subprocess.Popen([filterd, "--only", watch], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=open(log, "w"))
            self.children.append(monitor)
            while "watching" not in open(log).read():  # its socket is up
                if monitor.poll() is not None:
                    raise RuntimeError("the change monitor did not start: " + open(log).read())
                time.sleep(0.1)
        self.service = subprocess.Popen([self.svc, "/d"], env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.children.append(self.service)
        self.service.stdout.readline()  # the banner: start-up is complete
        self.pipe = os.path.join(self.root, "run/brelloc/brellocbackup")

    def start_server(self, args, field):
        cores = SERVER_CORES
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=open(os.path.join(self.work, "servers.log"), "a"),
                                preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores
                                else None)
        self.children.append(proc)
        return int(proc.stdout.readline().split()[field])

    def cli(self, *args, stdin=""):
        return subprocess.run([self.svc, *args], env=self.env, input=stdin.encode(),
                              capture_output=True, check=False)

    def sign_in_and_select(self, corpus):
        r = self.cli("/activate", "bench@example.com", "-", "/customkeytext", "-",
                     stdin=f"{PASSWORD}\n{KEY_TEXT}\n")
        if r.returncode != 0:
            raise RuntimeError("sign-in failed: " + (r.stdout + r.stderr).decode())
        set_file = os.path.join(self.work, "corpus.set")
        with open(set_file, "w") as f:
            f.write(f"SET\nname: Corpus\nguid: {{5a3e1c00-0000-4000-8000-000000000003}}\nselected: yes\n\nPATHS\ninclude: {corpus}\n")
        r = self.cli("/addbackupset", set_file)
        if r.returncode != 0:
            raise RuntimeError("selection refused: " + (r.stdout + r.stderr).decode())
        self.cli("/performance", "100")  # no automatic throttling while the machine is in use

    def follow(self, start, finish, seen=None):
        """(wall, cpu, peak MiB, finishing message) of the service while a job runs: `start`
        (given the pipe's socket) starts it, the first generic message `finish` ends it, and
        `seen` (id, message) is told of every generic message before that one. `self.stages`
        then maps each stage of STAGES that came to the seconds from the start to its first
        message."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.pipe)
        frames = follow_job.frames(sock)
        next(frames)
        pid = self.service.pid
        # `start` answers False when nothing started (the last job may still be ending after
        # its end message): ask again, measuring from the start that took.
        while True:
            reset_peak(pid)
            cpu0, _ = process_figures(pid)
            began = time.monotonic()
            if start(sock) is not False:
                break
            time.sleep(0.2)
        stages = self.stages = {}
        for ident, payload in frames:
            if ident in STAGES and STAGES[ident] not in stages:
                stages[STAGES[ident]] = time.monotonic() - began
            message = follow_job.generic(payload)
            if message is None:
                continue
            if ident == finish:
                wall = time.monotonic() - began
                cpu1, peak = process_figures(pid)
                sock.close()
                return wall, cpu1 - cpu0, peak, message
            if seen is not None:
                seen(ident, message)
        raise RuntimeError("the service's pipe closed before the job ended")

    def backup(self):
        """(wall, cpu, peak MiB, result, bytes sent, stages) of one backup, from /backup to its
        end."""
        def start(_):
            r = self.cli("/backup")
            if r.returncode != 0:
                raise RuntimeError("/backup failed: " + (r.stdout + r.stderr).decode())
            return True

        sent = [0]

        def count(ident, message):
            if ident == follow_job.SEND_DATA_PROCESSED:
                sent[0] += message[1]

        wall, cpu, peak, message = self.follow(start, follow_job.FINISH_BACKUP, count)
        return wall, cpu, peak, message[0], sent[0], self.stages

    def warm_manifest(self, container=0):
        """Seconds the storage test service takes to build its manifest after an upload: it
        rebuilds every object's record from its folder on the next request, which is the test
        service's cost, not the service's; asked before a timed job so that the job's figure
        holds only its own answer."""
        context = ssl.create_default_context(cafile=os.path.join(self.tls, "ca.pem"))
        conn = http.client.HTTPSConnection("localhost", self.storage_port, context=context)
        token = base64.b64encode(f"bench@example.com:{PASSWORD}".encode()).decode()
        start = time.monotonic()
        conn.request("HEAD", f"/manifest/{container}", headers={"Authorization": "Basic " + token})
        conn.getresponse().read()
        conn.close()
        return time.monotonic() - start

    def close(self):
        for child in reversed(self.children):
            child.terminate()
        for child in self.children:
            try:
                child.wait(timeout=120)
            except subprocess.TimeoutExpired:
                print(f"{child.args[0]} did not stop within 120 s of SIGTERM; killed",
                      file=sys.stderr)
                child.kill()
                child.wait()


def storage_ceiling(work, corpus):
    """The storage test service's own figures (storage_server_load.ceiling) for the corpus's
    files, uploaded from several client processes as the service uploads them: its ceiling
    must stand well above what a first backup asks of it, or it is what the figure measures.
    It runs on the CPUs it has during the jobs (--server-cores), its clients on the
    benchmark's: on the benchmark's own CPUs it had more than it serves a job with, and a job
    bound by it came out slower than its ceiling."""
    storage = os.path.join(work, "ceiling-storage")
    set_aside(storage)
    os.makedirs(storage)
    tls = os.path.join(work, "tls")
    try:
        return storage_server_load.ceiling(
            os.path.join(TOP, "testing/servers/storage_server.py"),
            storage_server_load.corpus_uploads(corpus), storage, os.path.join(tls, "ca.pem"),
            os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"),
            cores=SERVER_CORES)
    finally:
        set_aside(storage)


def warm_corpus(corpus):
    """Reads every file of the corpus, so that each tool's first backup starts with it in the
    page cache: on a shared machine the pages of the last reader are soon taken back, and the
    tool that came after a cold start read from the disk where another read from memory (a
    first backup took 30 s in one run and 60 s in the next)."""
    start = time.monotonic()
    for d, _, fs in os.walk(corpus):
        for f in fs:
            path = os.path.join(d, f)
            if os.path.isfile(path) and not os.path.islink(path):
                try:
                    with open(path, "rb", buffering=0) as source:
                        while source.read(1 << 20):
                            pass
                except OSError:
                    pass
    return time.monotonic() - start


def change_files(corpus, count):
    """Appends a line to the first `count` non-empty files of a sorted walk."""
    changed = 0
    for d, _, fs in sorted(os.walk(corpus)):
        for f in sorted(fs):
            path = os.path.join(d, f)
            if changed >= count:
                return
            if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) > 0:
                with open(path, "ab") as out:
                    out.write(b"changed\n")
                changed += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--work", default=os.path.join(TOP, "build", "backup-bench"))
    parser.add_argument("--corpus")
    parser.add_argument("--changed", type=int, default=100)
    parser.add_argument("--skip-baselines", action="store_true")
    parser.add_argument("--baseline", action="append", choices=("restic", "borg"),
                        help="only this baseline (repeatable; default both)")
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE",
                        help="a setting of the downloaded configuration, e.g. "
                        "options.pipelinedepth=64 (repeatable)")
    parser.add_argument("--no-change-runs", type=int, default=1)
    parser.add_argument("--first-only", action="store_true",
                        help="only the first backup of each tool (for comparing builds and "
                        "profiling it alone)")
    parser.add_argument("--compare", metavar="BUILD",
                        help="first run the service of another build (e.g. main's) the same "
                        "way, labelled 'other'")
    parser.add_argument("--skip-ceiling", action="store_true",
                        help="leave out the storage test service's own ceiling")
    parser.add_argument("--monitor", action="store_true",
                        help="run the change monitor on the corpus's file system (root only)")
    add_server_cores_option(parser)
    args = parser.parse_args()
    global SERVER_CORES
    SERVER_CORES = args.server_cores
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    corpus = args.corpus or os.path.join(work, "corpus")
    if not args.corpus:
        shutil.rmtree(corpus, ignore_errors=True)
        run("cp", "-a", "/usr/share", corpus)
        # The copy's writeback would otherwise still lock the pages the first backup reads,
        # and only the first build of a run would pay for it.
        os.sync()
    corpus = os.path.abspath(corpus)
    files = sum(len(fs) for _, _, fs in os.walk(corpus))
    size = int(subprocess.run(["du", "-sb", corpus], capture_output=True, check=True,
                              text=True).stdout.split()[0])
    print(f"corpus: {corpus}: {files} files, {size / 1e6:.0f} MB")

    rows = []
    watch = None
    if args.monitor:
        watch = corpus
        while not os.path.ismount(watch):
            watch = os.path.dirname(watch)
    settings = [s.split("=", 1) for s in args.setting]
    builds = [("other", args.compare)] if args.compare else []
    builds.append(("service", args.build))
    for label, build in builds:
        services = Services(os.path.abspath(build), work, watch, settings)
        try:
            if not args.skip_ceiling and label == builds[0][0]:
                figures = storage_ceiling(work, corpus)
                print(f"storage test service alone: {figures['requests']} requests in "
                      f"{figures['seconds']:.1f} s, {figures['errors']} refused; " +
                      storage_server_load.describe(figures))
            services.sign_in_and_select(corpus)
            phases = ["first"] + ([] if args.first_only else
                                  ["no change"] * max(1, args.no_change_runs) + ["changed"])
            for phase in phases:
                if phase == "changed":
                    change_files(corpus, args.changed)
                if phase == "first":
                    print(f"corpus read into the page cache in {warm_corpus(corpus):.1f} s "
                          "before the job (not counted)")
                else:
                    print(f"storage test service: manifest built in "
                          f"{services.warm_manifest():.1f} s before the job (not counted)")
                wall, cpu, peak, result, sent, stages = services.backup()
                rows.append((label, phase, wall, cpu, peak))
                print(f"{label} {phase}: result {result}, {sent / 1e6:.0f} MB sent, wall "
                      f"{wall:.2f} s, cpu {cpu:.2f} s (load {os.getloadavg()[0]:.1f}); stages "
                      "from the start: " + ", ".join(
                          f"{name} {seconds:.2f} s" for name, seconds in
                          sorted(stages.items(), key=lambda s: s[1])))
        finally:
            services.close()
    # The baselines start from the corpus as the service left it and change the next files.
    if not args.skip_baselines:
        for tool in args.baseline or ("restic", "borg"):
            repo = os.path.join(work, tool + "-repo")
            shutil.rmtree(repo, ignore_errors=True)
            env = dict(os.environ, RESTIC_PASSWORD="bench", BORG_PASSPHRASE="bench",
                       BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes")
            if tool == "restic":
                run("restic", "init", "--repo", repo, env=env, stdout=subprocess.DEVNULL)
                cmd = ["restic", "backup", "--repo", repo, "--quiet", corpus]
            else:
                run("borg", "init", "--encryption=repokey", repo, env=env)
                cmd = None
            for i, phase in enumerate(("first",) if args.first_only else
                                      ("first", "no change", "changed")):
                if phase == "changed":
                    change_files(corpus, args.changed)
                if phase == "first":
                    warm_corpus(corpus)
                if tool == "borg":
                    cmd = ["borg", "create", f"{repo}::run{i}", corpus]
                rows.append((tool, phase, *timed(cmd, env)))
            shutil.rmtree(repo, ignore_errors=True)

    discard_set_aside(work)
    print(f"\n{'tool':8} {'phase':10} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}")
    for tool, phase, wall, cpu, peak in rows:
        print(f"{tool:8} {phase:10} {wall:8.2f} {cpu:8.2f} {peak:9.1f}")
    # Repeated phases compare by their median.
    runs = {}
    for t, p, w, c, m in rows:
        runs.setdefault((t, p), []).append((w, c, m))
    figures = {key: tuple(statistics.median(r[i] for r in values) for i in range(3))
               for key, values in runs.items()}
    for phase in ("first", "no change", "changed"):
        ours = figures.get(("service", phase))
        for tool in ("other", "restic", "borg"):
            other = figures.get((tool, phase))
            if ours and other:
                print(f"{phase}: service/{tool} wall {ours[0] / other[0]:.2f}, "
                      f"cpu {ours[1] / other[1]:.2f}")


if __name__ == "__main__":
    main()
