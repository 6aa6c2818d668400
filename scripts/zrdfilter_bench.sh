#!/usr/bin/env bash
# Measures the change monitor (zrdfilterd) on a loop-mounted ext4 in a private mount namespace:
#   overhead   unpacking a tar of /usr/share with the host running vs not, in pairs run back to
#              back (ZRDFILTER_BENCH_RUNS, default 5): the median pair ratio, goal <= 1.15
#   rate       files created per second by one writer while the log is rotated every second,
#              every file found in the logs and no lost-changes error
#   memory     the host's peak resident size (VmHWM) over the whole run
# Builds a release zrdfilterd in BENCH_DIR (default build/bench). Needs root. Not part of
# `make test`; best run on an otherwise idle machine. ZRDFILTER_BENCH_SECONDS sets the rate run.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "zrdfilter_bench: needs root (fanotify, loop mounts)" >&2; exit 1; }
dir=${BENCH_DIR:-build/bench}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELLOC_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-3}" --target zrdfilterd
exec unshare -m --propagation private python3 scripts/zrdfilter_bench.py "$dir/zrdfilter/zrdfilterd"
