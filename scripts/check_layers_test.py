#!/usr/bin/env python3
"""Tests of check_layers.py on a small tree of its own: an include that a layer's links allow
passes, one they do not allow, a file listed in two layers and a cycle of links each fail; an OS
header passes in the platform layer and in tests, and fails above them (the change monitor and
the tests' peer programs included)."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).with_name("check_layers.py")


class CheckLayers(unittest.TestCase):
    def run_check(self, files, layers):
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                path = Path(root, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            manifest = Path(root, "layers.txt")
            manifest.write_text("".join(line + "\n" for line in layers))
            done = subprocess.run([sys.executable, CHECK, root, manifest],
                                  capture_output=True, text=True)
            return done.returncode, done.stdout

    FILES = {
        "low/a.h": "#pragma once\n",
        "high/b.h": '#include "low/a.h"\n#include <vector>\n',
        "high/b.cpp": '#include "b.h"\n#include "missing/x.h"\n',
    }

    def test_includes_of_linked_layers_pass(self):
        code, out = self.run_check(self.FILES, [
            "layer low", "file low low/a.h",
            "layer high low", "file high high/b.h", "file high high/b.cpp",
        ])
        self.assertEqual(code, 0, out)
        self.assertIn("2 project includes checked, 0 violations", out)

    def test_failures(self):
        cases = {
            "upward include": (
                dict(self.FILES, **{"low/a.cpp": '#include "high/b.h"\n'}),
                ["layer low", "file low low/a.h", "file low low/a.cpp",
                 "layer high low", "file high high/b.h", "file high high/b.cpp"],
                "low/a.cpp:1: includes high/b.h of high, which low does not link"),
            "include without a link": (
                self.FILES,
                ["layer low", "file low low/a.h",
                 "layer high", "file high high/b.h", "file high high/b.cpp"],
                "high/b.h:1: includes low/a.h of low, which high does not link"),
            "file in two layers": (
                self.FILES,
                ["layer low", "file low low/a.h", "layer high low", "file high low/a.h"],
                "low/a.h belongs to both low and high"),
            "cycle": (
                self.FILES,
                ["layer low high", "file low low/a.h",
                 "layer high low", "file high high/b.h"],
                "targets link in a cycle: low -> high -> low"),
        }
        for name, (files, layers, message) in cases.items():
            with self.subTest(name):
                code, out = self.run_check(files, layers)
                self.assertEqual(code, 1, out)
                self.assertIn(message, out)

    def test_os_headers(self):
        layers = ["layer platform", "file platform platform/p.cpp",
                  "layer high platform", "file high high/b.cpp",
                  "layer high_tests high", "file high_tests high/b_test.cpp"]
        clean = {"platform/p.cpp": "#include <unistd.h>\n#include <sys/stat.h>\n",
                 "high/b.cpp": "#include <thread>\n#include <csignal>\n",
                 "high/b_test.cpp": "#include <fcntl.h>\n"}
        code, out = self.run_check(clean, layers)
        self.assertEqual(code, 0, out)
        for header in ("unistd.h", "sys/stat.h", "linux/fs.h", "pthread.h", "dirent.h"):
            with self.subTest(header):
                files = dict(clean, **{"high/b.cpp": f"#include <{header}>\n"})
                code, out = self.run_check(files, layers)
                self.assertEqual(code, 1, out)
                self.assertIn(f"high/b.cpp:1: includes the OS header <{header}> above platform/", out)
        # The change monitor's host and the tests' peer programs are above the seam too.
        for path in ("zrdfilter/host/host.cpp", "service/settings/peer/settings_peer.cpp"):
            with self.subTest(path):
                files = dict(clean, **{path: "#include <unistd.h>\n"})
                code, out = self.run_check(files, layers + [f"file high {path}"])
                self.assertEqual(code, 1, out)
                self.assertIn(f"{path}:1: includes the OS header <unistd.h> above platform/", out)
        # The list only shrinks: take any file still on it.
        sys.path.insert(0, str(CHECK.parent))
        from check_layers import OS_PENDING
        for pending in sorted(OS_PENDING)[:1]:
            with self.subTest("a pending file that is clean"):
                files = dict(clean, **{pending: "#include <string>\n"})
                code, out = self.run_check(files, layers + [f"file high {pending}"])
                self.assertEqual(code, 1, out)
                self.assertIn(f"{pending} includes no OS header now", out)


if __name__ == "__main__":
    unittest.main()
