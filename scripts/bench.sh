#!/usr/bin/env bash
# Runs every benchmark binary of a release build and prints its figures.
set -euo pipefail
dir=${1:-build/bench}
shopt -s nullglob
for b in "$dir"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
