#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, one after the other. Each starts
# from its seeds (fuzz/seeds/<target>) and keeps its corpus in <dir>/corpus/<target> (so later
# runs start from what earlier ones found), and writes crashing inputs to <dir>/artifacts/.
# Fails when a target fails.
set -euo pipefail
dir=${1:-build/fuzz}
seconds=${2:-60}
seeds=$(cd "$(dirname "$0")/../fuzz/seeds" && pwd)
shopt -s nullglob
status=0
for f in "$dir"/fuzz/*_fuzz; do
  name=$(basename "$f")
  mkdir -p "$dir/corpus/$name" "$dir/artifacts"
  echo "== $name (${seconds}s)"
  if ! ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$f" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$dir/artifacts/$name-" \
    "$dir/corpus/$name" "$seeds/$name"; then
    status=1
  fi
done
exit $status
