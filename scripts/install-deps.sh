#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and non-interactive: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang-format ragel
  # the linker of every build (less CPU and time than ld for the sanitized test programs)
  lld
  # libraries
  libboost-dev libboost-context-dev libboost-regex-dev libboost-date-time-dev
  libssl-dev zlib1g-dev libdw-dev
  # the support bundle's zip archive
  libzip-dev
  # capabilities in place of token privileges, POSIX ACLs in place of file ACLs
  libcap-dev libacl1-dev
  # getfacl, which the file ACL tests read back with
  acl
  # file-system labels and UUIDs of mounted volumes (the volume maps, seeding disks)
  libblkid-dev
  # the registry's store (platform/registry)
  libsqlite3-dev
  # GSSAPI (Kerberos and SPNEGO) for Negotiate authentication; NTLM through its GSSAPI plugin
  libkrb5-dev gss-ntlmssp
  # wxWidgets 3.2: Debian ships wx-config and the unversioned library links only with the GTK
  # development package; the stream adaptors link wxBase alone.
  libwxgtk3.2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 openssl
  # the local databases: SQLite through its toolkit wrapper, and the shell that checks our files
  libwxsqlite3-3.2-dev sqlite3
  # the service: system bus (logind, NetworkManager) through sd-bus, and systemd-analyze to
  # check the unit file
  libsystemd-dev systemd
  # raw bytes into the service pipe in its tests
  socat
  # the volume tests: loop-device file systems mounted in a private mount namespace
  e2fsprogs mount util-linux
  # loop-mounted btrfs volumes: the change monitor's and the snapshot tests (mkfs.btrfs)
  btrfs-progs
  # the reference client of the HTTP client benchmark
  curl
  # the whole-service benchmarks' peers: backups against restic and borg, local backup against rsync
  restic borgbackup rsync
  # real peers, run by the tests from temporary prefixes, never as system services: HTTP
  # (nginx), HTTP proxy with CONNECT (tinyproxy), SOCKS 4/5 (dante), Digest and Negotiate web
  # server (apache2 with mod_auth_gssapi), a throw-away Kerberos realm (krb5kdc and kdb5_util,
  # kadmin.local, kinit and klist), an independent OAuth 1.0 signer
  nginx-light tinyproxy dante-server apache2 libapache2-mod-auth-gssapi krb5-kdc
  krb5-admin-server krb5-user python3-oauthlib
  # widget tests on a virtual X display (xvfb-run), and the font family of the skinned widgets
  xvfb xauth fonts-dejavu-core
  # the programs' window tests: a session bus (dbus-run-session), and GDK's headers to read a
  # window's pixels back for its screenshot
  dbus libgtk-3-dev
  # the network manager of the platform tests and the test desktop, on a private system bus
  python3-dbusmock
  # network shares: libsmbclient for the service's SMB client (this kernel mounts no CIFS), and
  # a Samba server (smbd, smbpasswd) that the share tests run on loopback with their own users
  libsmbclient-dev samba
  # fuzzing (make fuzz): clang with libFuzzer
  clang libclang-rt-dev
  # the file manager's extension: the extension interface of Files (headers and pkg-config)
  libnautilus-extension-dev
  # the Debian package's checker (make package; the package test runs it)
  lintian
  # the status program's panel icon as a StatusNotifierItem, where the desktop has a watcher
  libayatana-appindicator3-dev
  # the script engine of the proxy auto-configuration helper (service/pac)
  duktape-dev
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
# Packages with a system service must not start it: the tests run their own copies.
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
# Their system services stay disabled and stopped (systemd may ignore the policy; dante's
# cannot even start with the package's sample configuration).
for service in nginx danted apache2 krb5-kdc krb5-admin-server tinyproxy; do
  if [ -e "/etc/init.d/$service" ] || [ -e "/lib/systemd/system/$service.service" ]; then
    "${sudo_cmd[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    if command -v systemctl >/dev/null; then
      "${sudo_cmd[@]}" systemctl disable "$service.service" >/dev/null 2>&1 || true
      if [ -d /run/systemd/system ]; then
        "${sudo_cmd[@]}" systemctl stop "$service.service" >/dev/null 2>&1 || true
      fi
    fi
  fi
done
