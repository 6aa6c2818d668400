#!/usr/bin/env python3
"""Lists the project's C++ sources (*.cpp, *.h) as the build knows them, one path a line,
relative to SOURCE_DIR, so that checks need no git checkout (a release tarball, `git archive`).

Usage: list_sources.py SOURCE_DIR BUILD_DIR

The build names its files in BUILD_DIR/layers.txt (cmake/Layers.cmake) and
BUILD_DIR/compile_commands.json; every source in a folder of those files is listed, so headers
that only tests or benchmarks include are not missed. Files under BUILD_DIR (generated code)
are not."""
import json
import sys
from pathlib import Path


def main(source_dir, build_dir):
    root = Path(source_dir).resolve()
    build = Path(build_dir).resolve()
    known = []
    for line in (build / "layers.txt").read_text().splitlines():
        kind, _, *rest = line.split()
        if kind == "file":
            known.append(root / rest[0])
    commands = build / "compile_commands.json"
    if commands.exists():
        for entry in json.loads(commands.read_text()):
            known.append(Path(entry["directory"], entry["file"]))
    folders = set()
    for path in known:
        folder = path.resolve().parent
        if folder.is_relative_to(root) and not folder.is_relative_to(build):
            folders.add(folder)
    sources = set()
    for folder in folders:
        for pattern in ("*.cpp", "*.h"):
            sources.update(p.relative_to(root) for p in folder.glob(pattern) if p.is_file())
    for path in sorted(sources):
        print(path)


if __name__ == "__main__":
    main(*sys.argv[1:3])
