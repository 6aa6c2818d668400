#!/usr/bin/env python3
"""Tests of check_layers.py on a small tree of its own: an include that a layer's links allow
passes, one they do not allow, a file listed in two layers and a cycle of links each fail; an OS
header passes in the platform layer and in tests, and fails above them (the change monitor and
the tests' peer programs included); a std::thread or std::jthread fails above the platform layer
outside tests, benchmarks, the change monitor and the veltan library's own Thread; a desktop
program's target that links a service job (even through another target) fails, and so does the
file manager's module linking the database wrapper or GUI code."""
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
            "a program linking a service job": (
                {"conf/x/a.h": "#pragma once\n", "service/upload/u.h": "#pragma once\n"},
                ["layer upload", "file upload service/upload/u.h",
                 "layer confx mid", "file confx conf/x/a.h", "layer mid upload"],
                "confx links the service's upload: programs use the service's client-side "
                "libraries only"),
            "the file manager's module linking the database wrapper": (
                {"shell/s.h": "#pragma once\n", "service/db/d.h": "#pragma once\n"},
                ["layer db", "file db service/db/d.h",
                 "layer shell rules", "file shell shell/s.h", "layer rules db"],
                "shell links db: the file manager's module links neither the stores' database "
                "wrapper nor GUI code"),
            "the file manager's module linking GUI code": (
                {"shell/s.h": "#pragma once\n", "gui/w/w.h": "#pragma once\n"},
                ["layer widgets", "file widgets gui/w/w.h",
                 "layer shell widgets", "file shell shell/s.h"],
                "shell links widgets"),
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

    def test_std_threads(self):
        layers = ["layer platform", "file platform platform/p.cpp",
                  "layer veltan platform", "file veltan cobrin/veltan/veltan/thread.cpp",
                  "file veltan cobrin/veltan/veltan/scheduler.cpp",
                  "layer high veltan", "file high high/b.cpp", "file high high/b.h",
                  "file high high/b_fixture.h", "file high zrdfilter/host/host.cpp",
                  "file high bench/b_bench.cpp",
                  "layer high_tests high", "file high_tests high/b_test.cpp",
                  "layer testsupport_high high", "file testsupport_high testing/t.h"]
        starts = "std::thread worker([] {});\n"
        clean = {"platform/p.cpp": starts,
                 "cobrin/veltan/veltan/thread.cpp": starts,
                 "cobrin/veltan/veltan/scheduler.cpp": "#include <thread>\n",
                 "high/b.h": "#pragma once\n",
                 "high/b_fixture.h": starts,
                 "high/b_test.cpp": "std::vector<std::thread> helpers;\n",
                 "testing/t.h": "std::jthread helper;\n",
                 "zrdfilter/host/host.cpp": starts,
                 "bench/b_bench.cpp": starts,
                 "high/b.cpp": ("std::thread::id port = std::this_thread::get_id();\n"
                                "unsigned n = std::thread::hardware_concurrency();\n"
                                "Veltan::Thread worker(f, \"worker\");  // never std::thread\n")}
        code, out = self.run_check(clean, layers)
        self.assertEqual(code, 0, out)
        cases = {
            "started": ("high/b.cpp", "auto t = std::thread(f);\n", "std::thread"),
            "a member": ("high/b.h", "#pragma once\nstd::thread m_thread;\n", "std::thread"),
            "in a container": ("high/b.cpp", "std::vector<std::thread> m_workers;\n",
                               "std::thread"),
            "spaced": ("high/b.cpp", "std :: thread t(f);\n", "std::thread"),
            "jthread": ("high/b.cpp", "std::jthread t(f);\n", "std::jthread"),
            "veltan beside its Thread": ("cobrin/veltan/veltan/scheduler.cpp",
                                         "std::thread worker(f);\n", "std::thread"),
        }
        for name, (path, text, kind) in cases.items():
            with self.subTest(name):
                code, out = self.run_check(dict(clean, **{path: text}), layers)
                self.assertEqual(code, 1, out)
                line = text.count("\n")
                self.assertIn(f"{path}:{line}: uses {kind} above platform/", out)


if __name__ == "__main__":
    unittest.main()
