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
  # GSSAPI (Kerberos and SPNEGO) for Negotiate authentication; NTLM through its GSSAPI plugin
  libkrb5-dev gss-ntlmssp
  # wxWidgets 3.2: Debian ships wx-config and the unversioned library links only with the GTK
  # development package; the stream adaptors link wxBase alone.
  libwxgtk3.2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 openssl
  # a throw-away Kerberos realm for the Negotiate tests: krb5kdc and kdb5_util (krb5-kdc),
  # kadmin.local (krb5-admin-server), kinit and klist (krb5-user)
  krb5-kdc krb5-admin-server krb5-user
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
# The KDC packages would start the system's own KDC and admin server: keep every service down
# while installing unless the machine already has a policy that says so.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
  trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
