#!/usr/bin/env python3
"""Fails when a file includes a project file of a target that the file's own target does not
link (directly or through the targets it links), when the targets link each other in a cycle,
when a file above the platform layer includes an operating-system header (OS calls live in
platform/), when a desktop program's target links one of the service's jobs, when the file manager's
module links the stores' database wrapper or a program's GUI code, or when such a file starts a std::thread or std::jthread (service threads are the
veltan library's Thread or CancellableThread).

Usage: check_layers.py SOURCE_DIR LAYERS_FILE, where LAYERS_FILE is the list that CMake writes
(cmake/Layers.cmake): "layer NAME DEP..." and "file NAME PATH" lines, paths relative to
SOURCE_DIR. Quoted includes are looked up as the compiler does with the project's include
folders: beside the including file, at the project root, and under cobrin/veltan."""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
INCLUDE_DIRS = ["", "cobrin/veltan"]

# POSIX and Linux headers; the C++ library's own headers (<csignal>, <thread>) are not listed.
OS_HEADER = re.compile(
    r'^\s*#\s*include\s*<((?:sys|linux|asm|arpa|netinet|net)/[\w/]+\.h|'
    r'(?:unistd|fcntl|pthread|dirent|pwd|grp|poll|signal|dlfcn|netdb|strings|spawn|sched|syslog|'
    r'termios|mntent|ifaddrs|semaphore|utmp|shadow|ucontext|execinfo|link|elf|aio|mqueue|'
    r'fnmatch|glob|wordexp|ftw|libgen)\.h)>')
# Code that may call the OS itself: the platform layer, test helpers, stand-ins for outside
# programs, benchmarks and fuzz targets, and tests. The change monitor and the programs the
# tests start are above platform/ like the service.
OS_ALLOWED_PREFIXES = ("platform/", "testing/", "bench/", "fuzz/", "service/restore/child/",
                       "service/signon/solvane_standin/")
OS_ALLOWED_FILES = re.compile(r"(_test\.cpp|_test_support\.h|_fixture\.h)$")
# Files that still include OS headers, until their calls move behind platform/. Nothing is
# added here; a file leaves the list once it is clean (the check fails while it stays listed).
OS_PENDING = set()


# The thread types themselves; their ids and std::thread::hardware_concurrency start nothing.
STD_THREAD = re.compile(r"\bstd\s*::\s*(j?thread)\b(?!\s*::)")
# Besides the code that may call the OS: the change monitor, which runs without the service's
# libraries, and the veltan library's Thread, which everything else starts threads through.
THREAD_ALLOWED_PREFIXES = ("zrdfilter/",)
THREAD_ALLOWED_FILES = {"cobrin/veltan/veltan/thread.cpp", "cobrin/veltan/veltan/thread.h"}


# The desktop programs and the code they share may use the service's client-side libraries (pipe
# messages, settings, stores), never the service's jobs.
PROGRAM_PREFIXES = ("gui/", "conf/", "stat/", "shell/")
SERVICE_JOBS = {"job", "connect", "seeding", "setup", "signon", "localbackup", "upload",
                "snapshot", "backup", "restore", "scheduler", "requests", "app", "cli",
                "clistore", "brellocbackup", "brelloccli"}

# The file manager's module runs inside the file manager, whose GUI toolkit is not ours: it links
# neither the stores' database wrapper (which brings the toolkit's GUI libraries) nor GUI code.
MODULE_PREFIXES = ("shell/",)
MODULE_FORBIDDEN = {"db"}
GUI_PREFIXES = ("gui/", "conf/", "stat/")


def may_call_os(relative, layer):
    return (layer == "platform" or layer.endswith("_tests") or layer.startswith("testsupport")
            or relative.startswith(OS_ALLOWED_PREFIXES) or OS_ALLOWED_FILES.search(relative))


def may_start_std_threads(relative, layer):
    return (may_call_os(relative, layer) or relative.startswith(THREAD_ALLOWED_PREFIXES)
            or relative in THREAD_ALLOWED_FILES)


def code_of(line):
    """The line without its // comment (a comment may name what the code must not use)."""
    return line.split("//", 1)[0]


def main(source_dir, layers_file):
    root = Path(source_dir).resolve()
    deps, owner, errors = {}, {}, []
    for line in Path(layers_file).read_text().splitlines():
        kind, name, *rest = line.split()
        if kind == "layer":
            deps[name] = rest
            continue
        path = (root / rest[0]).resolve()
        if owner.setdefault(path, name) != name:
            errors.append(f"{rest[0]} belongs to both {owner[path]} and {name}")

    # Cycles first: a cycle makes every layer on it see every other.
    state = {}

    def visit(name, path):
        if state.get(name) == "done":
            return []
        if state.get(name) == "open":
            return [path[path.index(name):] + [name]]
        state[name] = "open"
        found = []
        for dep in deps.get(name, []):
            found += visit(dep, path + [name])
        state[name] = "done"
        return found

    for name in deps:
        for cycle in visit(name, []):
            errors.append("targets link in a cycle: " + " -> ".join(cycle))

    reach = {}

    def below(name):
        if name not in reach:
            reach[name] = set()
            for dep in deps.get(name, []):
                reach[name] |= {dep} | below(dep)
        return reach[name]

    program_layers = {layer for path, layer in owner.items()
                      if path.relative_to(root).as_posix().startswith(PROGRAM_PREFIXES)}
    for layer in sorted(program_layers):
        for job in sorted(below(layer) & SERVICE_JOBS):
            errors.append(f"{layer} links the service's {job}: programs use the service's "
                          f"client-side libraries only")

    gui_layers = {layer for path, layer in owner.items()
                  if path.relative_to(root).as_posix().startswith(GUI_PREFIXES)}
    module_layers = {layer for path, layer in owner.items()
                     if path.relative_to(root).as_posix().startswith(MODULE_PREFIXES)}
    for layer in sorted(module_layers):
        for lib in sorted(below(layer) & (MODULE_FORBIDDEN | gui_layers)):
            errors.append(f"{layer} links {lib}: the file manager's module links neither the "
                          f"stores' database wrapper nor GUI code")

    checked = 0
    for path, layer in sorted(owner.items()):
        relative = path.relative_to(root).as_posix()
        os_checked = not may_call_os(relative, layer)
        threads_checked = not may_start_std_threads(relative, layer)
        os_included = False
        for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            thread_match = STD_THREAD.search(code_of(text)) if threads_checked else None
            if thread_match:
                errors.append(f"{relative}:{number}: uses std::{thread_match.group(1)} above "
                              f"platform/ (start threads with Veltan::Thread or "
                              f"CancellableThread)")
            os_match = OS_HEADER.match(text) if os_checked else None
            if os_match:
                os_included = True
                if relative not in OS_PENDING:
                    errors.append(f"{relative}:{number}: includes the OS header "
                                  f"<{os_match.group(1)}> above platform/")
            match = INCLUDE.match(text)
            if not match:
                continue
            candidates = [path.parent / match.group(1)]
            candidates += [root / d / match.group(1) for d in INCLUDE_DIRS]
            target = next((c.resolve() for c in candidates if c.is_file()), None)
            if target is None or target not in owner:
                continue
            checked += 1
            other = owner[target]
            if other != layer and other not in below(layer):
                errors.append(f"{path.relative_to(root)}:{number}: includes {match.group(1)} "
                              f"of {other}, which {layer} does not link")
        if os_checked and relative in OS_PENDING and not os_included:
            errors.append(f"{relative} includes no OS header now: take it off OS_PENDING")
    for error in errors:
        print(error)
    print(f"{len(owner)} files, {checked} project includes checked, {len(errors)} violations")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
