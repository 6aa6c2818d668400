#!/usr/bin/env bash
# Runs every benchmark binary of a release build and prints its figures.
set -euo pipefail
dir=${1:-build/bench}
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for b in "$dir"/bench/*_bench; do
  echo "== $(basename "$b")"
  name=$(basename "$b")
  if [ "$name" = conf_bench ] || [ "$name" = stat_bench ] || [ "$name" = files_tab_bench ] \
     || [ "$name" = options_tab_bench ] || [ "$name" = restore_tab_bench ] \
     || [ "$name" = restore_request_bench ]; then
    # A desktop program: on a virtual display with a session bus, as a user other than root.
    (cd "$dir" && BRELLOC_SOURCE_DIR=$top "$top/conf/app/run_display_test.sh" \
      "$PWD/${name%_bench}-bench-home" "$PWD/bench/$name" 2>/dev/null)
    continue
  fi
  "$b" --benchmark_counters_tabular=true
done
