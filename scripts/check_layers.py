#!/usr/bin/env python3
"""Fails when a file includes a project file of a target that the file's own target does not
link (directly or through the targets it links), or when the targets link each other in a cycle.

Usage: check_layers.py SOURCE_DIR LAYERS_FILE, where LAYERS_FILE is the list that CMake writes
(cmake/Layers.cmake): "layer NAME DEP..." and "file NAME PATH" lines, paths relative to
SOURCE_DIR. Quoted includes are looked up as the compiler does with the project's include
folders: beside the including file, at the project root, and under cobrin/veltan."""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
INCLUDE_DIRS = ["", "cobrin/veltan"]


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

    checked = 0
    for path, layer in sorted(owner.items()):
        for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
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
    for error in errors:
        print(error)
    print(f"{len(owner)} files, {checked} project includes checked, {len(errors)} violations")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
