#!/usr/bin/env python3
"""Follows one backup or restore of the running service over its pipe (`make run`).

    follow_job.py <pipe socket> backup|restore <command that starts the job...>

Connects, waits for the state the service sends every new client, then runs the command (so no
message of the job comes before this listens), then prints the job's progress from the messages
every client receives (files, bytes, rate) until the job's end message. Exits 0 when the job
succeeded, 1 otherwise (also when the command fails). Standard library only.
"""

import socket
import subprocess
import struct
import sys
import time

# Message ids of the frames read here (the pipe protocol's numbering).
START_BACKUP, FINISH_BACKUP = 0, 1
BEGIN_PROCESSING, FINISH_SEND_FILE, SEND_DATA_PROCESSED = 10, 14, 17
CHANGE_SEND_SIZE = 19
BEGIN_RESTORE, FINISH_RESTORE, RESTORE_SIZE = 51, 52, 53
FINISH_RESTORE_FILE, RESTORE_DATA_PROCESSED = 55, 56
# Results that count as a successful backup: done, no file selected, a drive not covered.
BACKUP_SUCCESS = {0, 0xFFFFFFCA, 0xFF000010}
# The job's own files (its listing, log and configuration) go up after the files the job counts
# in its total, with the same end message: they are no files of the user's.
JOB_FILES = {"simple.map", "client.log", "conf.dat"}


def is_job_file(name):
    return name in JOB_FILES or name.startswith("VSS/")


def read_exact(sock, size):
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError("the service closed the pipe")
        data += chunk
    return bytes(data)


def frames(sock):
    while True:
        ident, length = struct.unpack("<II", read_exact(sock, 8))
        yield ident, read_exact(sock, length)


def generic(payload):
    """(int1, value as signed 64-bit, int2, text) of a generic message, or None."""
    if len(payload) < 20:
        return None
    # int1 at 0, value at 4, int2 at 12, then the text's byte count and its bytes.
    int1, value, int2, size = struct.unpack_from("<IqII", payload)
    text = payload[20:20 + size]
    return int1, value, int2, text.decode("utf-8", "replace")


def human(amount):
    for unit in ("B", "KB", "MB", "GB"):
        if abs(amount) < 1024 or unit == "GB":
            return f"{amount:.1f} {unit}" if unit != "B" else f"{amount} B"
        amount /= 1024.0
    return f"{amount:.1f} GB"


class Progress:
    def __init__(self, kind):
        self.kind = kind
        self.files_total = None
        self.files_done = 0
        self.bytes_total = 0
        self.bytes_done = 0
        self.started = None
        self.shown = 0.0
        self.tty = sys.stdout.isatty()

    def apply(self, ident, message):
        int1, value, int2, text = message
        if self.kind == "backup":
            if ident == BEGIN_PROCESSING:
                self.started = time.monotonic()
                self.files_total, self.bytes_total = int2, value
                self.files_done = self.bytes_done = 0
            elif ident == FINISH_SEND_FILE:
                if not is_job_file(text):
                    self.files_done += 1
            elif ident == SEND_DATA_PROCESSED:
                # The job's own files are not in the total either; their bytes name only the
                # file's last component, so the count is held at the total instead.
                self.bytes_done = min(self.bytes_done + value, self.bytes_total)
            elif ident == CHANGE_SEND_SIZE:
                self.bytes_total += value
        else:
            if ident == BEGIN_RESTORE:
                self.started = time.monotonic()
            elif ident == RESTORE_SIZE:
                self.bytes_total, self.files_total = value, int2
            elif ident == FINISH_RESTORE_FILE:
                self.files_done = int2  # one end for a batch of files: the count so far
            elif ident == RESTORE_DATA_PROCESSED:
                self.bytes_done += value

    def line(self):
        seconds = time.monotonic() - self.started if self.started else 0.0
        rate = self.bytes_done / seconds if seconds > 0 else 0.0
        files = f"{self.files_done}" + (f" of {self.files_total}" if self.files_total else "")
        size = human(self.bytes_done) + (f" of {human(self.bytes_total)}" if self.bytes_total else "")
        return f"  {self.kind}: {files} files, {size}, {human(rate)}/s, {seconds:.0f} s"

    def show(self, final=False):
        now = time.monotonic()
        if not final and (self.started is None or now - self.shown < (1 if self.tty else 5)):
            return
        self.shown = now
        end = "\n" if final or not self.tty else ""
        sys.stdout.write(("\r\033[K" if self.tty else "") + self.line() + end)
        sys.stdout.flush()


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in ("backup", "restore"):
        sys.stderr.write(__doc__)
        return 2
    path, kind, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    finish = FINISH_BACKUP if kind == "backup" else FINISH_RESTORE
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    deadline = time.monotonic() + 30
    while True:
        try:
            sock.connect(path)
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.stderr.write(f"follow_job: cannot connect to {path}\n")
                return 1
            time.sleep(0.2)
    progress = Progress(kind)
    stream = frames(sock)
    try:
        next(stream)  # the service's state, sent to every new client first
        started = subprocess.run(command, check=False)
        if started.returncode != 0:
            sys.stderr.write(f"follow_job: {' '.join(command)} failed ({started.returncode})\n")
            return 1
        for ident, payload in stream:
            message = generic(payload)
            if message is None:
                continue
            progress.apply(ident, message)
            if ident == finish:
                progress.show(final=True)
                result = message[0]
                ok = result in BACKUP_SUCCESS if kind == "backup" else result == 0
                signed = result - (1 << 32) if result >= 1 << 31 else result
                print(f"  {kind} finished: result {signed}" + ("" if ok else " (failed)"))
                return 0 if ok else 1
            progress.show()
    except EOFError as e:
        sys.stderr.write(f"follow_job: {e}\n")
        return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
