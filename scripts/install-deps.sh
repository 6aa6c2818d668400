#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and non-interactive: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang-format ragel
  # libraries
  libboost-dev libboost-context-dev libboost-regex-dev libboost-date-time-dev
  libboost-thread-dev libssl-dev zlib1g-dev libdw-dev
  # wxWidgets 3.2: Debian ships wx-config and the unversioned library links only with the GTK
  # development package; the stream adaptors link wxBase alone.
  libwxgtk3.2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 openssl
  # HTTP proxy peer of the proxy tunnel tests (started by the tests themselves)
  tinyproxy
  # fuzzing (make fuzz): clang with libFuzzer
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
