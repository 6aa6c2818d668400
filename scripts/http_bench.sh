#!/usr/bin/env bash
# Measures the HTTP client against curl on one loopback nginx (see bench/http_client_bench.cpp):
# a large download over http and https, and small sequential GETs on one kept-alive connection.
# Builds the release benchmark in BENCH_DIR (default build/bench) and prints ours, curl's and
# the ratio ours/curl. HTTP_BENCH_BYTES and HTTP_BENCH_REQUESTS change the sizes.
# Not part of `make test`; best run on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-build/bench}
command -v curl >/dev/null || { echo "curl is missing (scripts/install-deps.sh)" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is missing (scripts/install-deps.sh)" >&2; exit 1; }
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELLOC_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-3}" --target http_client_bench
"$dir"/bench/http_client_bench --benchmark_counters_tabular=true "$@"
