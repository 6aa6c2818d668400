#!/usr/bin/env python3
"""Tests of follow_job.py's progress: a backup's messages, framed as the service frames them and
read back through a socket pair, give counts that never pass the totals the job announced (the
job's own files go up after the counted ones)."""
import socket
import struct
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).parent))
import follow_job  # noqa: E402


def frame(ident, int1=0, value=0, int2=0, text=""):
    data = text.encode()
    payload = struct.pack("<IqII", int1, value, int2, len(data)) + data
    return struct.pack("<II", ident, len(payload)) + payload


def progress_after(messages):
    """The progress of a backup after `messages` went through the service's framing."""
    ours, theirs = socket.socketpair()
    with ours, theirs:
        theirs.sendall(b"".join(frame(*m) for m in messages))
        theirs.shutdown(socket.SHUT_WR)
        progress = follow_job.Progress("backup")
        for ident, payload in follow_job.frames(ours):
            progress.apply(ident, follow_job.generic(payload))
            if ident == follow_job.FINISH_BACKUP:
                return progress
    raise AssertionError("no end message")


class BackupProgress(unittest.TestCase):
    def test_counts_stay_within_the_announced_totals(self):
        f = follow_job
        cases = [
            # (what the job sent, files done, bytes done)
            ("user files only",
             [(f.FINISH_SEND_FILE, 0, 10, 0, "/data/a"), (f.SEND_DATA_PROCESSED, 0, 16, 1, "a"),
              (f.FINISH_SEND_FILE, 0, 20, 0, "/data/b")], 2, 16),
            ("the job's own files after them",
             [(f.FINISH_SEND_FILE, 0, 10, 0, "/data/a"), (f.SEND_DATA_PROCESSED, 0, 30, 1, "a"),
              (f.FINISH_SEND_FILE, 0, 20, 0, "/data/b"),
              (f.SEND_DATA_PROCESSED, 0, 500, 1, "simple.map"),
              (f.FINISH_SEND_FILE, 0, 500, 0, "simple.map"),
              (f.FINISH_SEND_FILE, 0, 900, 0, "client.log"),
              (f.FINISH_SEND_FILE, 0, 90, 0, "conf.dat")], 2, 32),
            ("a user's file named like one of the job's",
             [(f.FINISH_SEND_FILE, 0, 10, 0, "/home/u/client.log"),
              (f.FINISH_SEND_FILE, 0, 10, 0, "/data/b")], 2, 0),
            ("a total grown while sending",
             [(f.CHANGE_SEND_SIZE, 0, 100), (f.SEND_DATA_PROCESSED, 0, 120, 1, "a"),
              (f.FINISH_SEND_FILE, 0, 10, 0, "/data/a")], 1, 120),
        ]
        for name, sent, files, sent_bytes in cases:
            with self.subTest(name):
                progress = progress_after([(f.BEGIN_PROCESSING, 0, 32, 2)] + sent +
                                          [(f.FINISH_BACKUP,)])
                self.assertEqual(progress.files_done, files)
                self.assertEqual(progress.bytes_done, sent_bytes)
                self.assertLessEqual(progress.files_done, progress.files_total)
                self.assertIn(f" {files} of 2 files", progress.line())


if __name__ == "__main__":
    unittest.main()
