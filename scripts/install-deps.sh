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
  # HTTP test peers (run from a temporary prefix by the tests, never as a system service)
  nginx-light
  # a real SOCKS 4/5 server for the tunnel tests (they start their own instance)
  dante-server
  # HTTP authentication: an independent OAuth 1.0 signer, a Digest-authenticating server
  python3-oauthlib apache2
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
# Packages with a system service (nginx) must not start it: the tests run their own copies.
# A policy-rc.d that denies every start does that for the install; ours is removed afterwards.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
remove_policy() { if [ "$own_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
trap remove_policy EXIT
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The nginx system service stays disabled and stopped (systemd may ignore the policy).
if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
  "${sudo_cmd[@]}" update-rc.d nginx disable >/dev/null 2>&1 || true
  if command -v systemctl >/dev/null; then
    "${sudo_cmd[@]}" systemctl disable nginx.service >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then
      "${sudo_cmd[@]}" systemctl stop nginx.service >/dev/null 2>&1 || true
    fi
  fi
fi

# dante-server registers a system service that cannot start with the package's sample
# configuration (it names no interfaces); the tests run their own instance, so keep the system
# one disabled and stopped rather than left failing at every boot.
if [[ " ${missing[*]} " == *" dante-server "* ]]; then
  "${sudo_cmd[@]}" update-rc.d danted disable >/dev/null 2>&1 || true
  if command -v systemctl >/dev/null; then
    "${sudo_cmd[@]}" systemctl disable danted.service >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then
      "${sudo_cmd[@]}" systemctl stop danted.service >/dev/null 2>&1 || true
    fi
  fi
fi
