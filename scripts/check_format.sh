#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format (the project's .clang-format) makes of
# it; `make format` rewrites them. With a build folder the sources are those the build knows
# (scripts/list_sources.py), so the check needs no git checkout; without one, git's list.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
if [ $# -ge 1 ]; then
  python3 "$top/scripts/list_sources.py" "$top" "$1" > "$1/format_sources.txt"
  list="$1/format_sources.txt"
else
  list=$(mktemp)
  trap 'rm -f "$list"' EXIT
  git ls-files '*.cpp' '*.h' > "$list"
fi
if [ ! -s "$list" ]; then
  echo "formatting: no sources found" >&2
  exit 1
fi
tr '\n' '\0' < "$list" | xargs -0 clang-format --dry-run -Werror
echo "formatting: $(wc -l < "$list") files checked"
