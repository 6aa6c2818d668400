#!/usr/bin/env bash
# The Debian package in a throwaway root: an overlay over / in private mount and process
# namespaces (nothing of the machine changes, and the closing actions see only the test's
# processes). Installs a previous build of the package, runs its service and a stand-in of the
# status program, upgrades to this build (the stand-in is asked to close, the service stops and
# starts again, the service's settings and account stay), removes it (everything stops) and
# purges it (no file of the package and no data stay). Then lintian checks the package.
#
# With DEMO_PEERS the upgrade also meets a running backup: the installed service signs in to the
# demo peers (both packages' branding names them) and backs up a tree whose uploads the storage
# test service slows; the upgrade starts once some files are stored, the backup stops, the new
# service starts, and the next backup stores the rest without sending again a file the first
# one stored (the storage service's request log).
#
#   package_test.sh BUILD_DIR STATUS_PEER [DEMO_PEERS]
set -euo pipefail

if [ "${1:-}" = --inside ]; then
    shift
    work=$1 peer=$2 build=$3 storage=${4:-}
    root=$work/root
    mkdir -p "$work/t" "$root"
    # The upper layer on a tmpfs: an overlay refuses an upper folder inside its lower one.
    mount -t tmpfs tmpfs "$work/t"
    mkdir -p "$work/t/upper" "$work/t/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/t/upper,workdir=$work/t/work" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/run"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir -p "$root/debs" "$root$build"
    mount --bind "$work/debs" "$root/debs"
    # The test build's programs find their libraries in the build folder.
    mount --bind "$build" "$root$build"
    in_root() { chroot "$root" "$@"; }
    fail() { echo "FAIL: $*" >&2; exit 1; }
    control=/run/brelloc/brellocbackup.control
    service_state() {
        printf 'status\n' | in_root socat -t 5 - "UNIX-CONNECT:$control" 2>/dev/null || true
    }
    # Bounded waits: each ends in a failure, never a hang.
    wait_for() {
        local what=$1; shift
        for _ in $(seq 600); do
            if "$@"; then return 0; fi
            sleep 0.1
        done
        fail "no $what"
    }
    running() { [ "$(service_state)" = "0 4" ]; }
    peer_ready() { grep -q READY "$work/peer.out"; }
    cli() { in_root /usr/lib/brelloc/brellocsvc "$@"; }
    # The names the storage service was sent whole (a file's PUT, or the announcement that
    # ends a partial upload), from line FROM of its request log on.
    sent_files() {
        python3 - "$storage/requests.log" "${1:-0}" <<'PY'
import json, sys, urllib.parse
for number, line in enumerate(open(sys.argv[1], encoding="utf-8", errors="replace")):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    parts = r.get("path", "").split("?")[0].split("/")
    if number >= int(sys.argv[2]) and r.get("method") == "PUT" and len(parts) == 4 and \
            parts[1] == "namedObjects":
        print(urllib.parse.unquote(parts[3]))
PY
    }
    # The names the storage service holds a version of, whole (its record written).
    stored_files() {
        python3 - "$storage/objects" <<'PY'
import os, sys
root = sys.argv[1]
for container in os.listdir(root) if os.path.isdir(root) else []:
    for folder in os.listdir(os.path.join(root, container)):
        path = os.path.join(root, container, folder)
        if not any(entry.endswith(".json") for entry in os.listdir(path)):
            continue
        if folder.startswith("h"):
            with open(os.path.join(path, "name"), "rb") as f:
                name = f.read()
        else:
            name = bytes.fromhex(folder) if folder != "_" else b""
        print(name.decode("utf-8", "replace"))
PY
    }
    # The files the service's manifest copy lists as stored.
    recorded_files() {
        local manifest
        manifest=$(ls -t "$root/var/lib/brelloc" | grep '^manifest\.dat[.0-9]*$' | head -n1) || true
        [ -n "$manifest" ] || return 0
        # The running service may hold a write lock a while: wait for it rather than read nothing.
        sqlite3 -cmd '.timeout 10000' "$root/var/lib/brelloc/$manifest" \
            "SELECT DISTINCT f.filename FROM files f JOIN patches p ON p.file_id = f.rowid"
    }
    tree_files=60
    at_least_stored() { [ "$(stored_files | grep -c '^/srv/tree/')" -ge "$1" ]; }
    idle() { [ "$(cli /currentstate 2>/dev/null)" = idle ]; }
    all_recorded() { [ "$(recorded_files | grep -c '^/srv/tree/')" -ge "$tree_files" ]; }

    echo "== install the previous build"
    started=$(date +%s%N)
    in_root dpkg -i /debs/previous.deb
    echo "figure: install took $(( ($(date +%s%N) - started) / 1000000 )) ms"
    # The unit the service starts to install a client update: the package manager on the
    # instance's path, outside the service's own unit.
    grep -qx 'ExecStart=/usr/bin/dpkg .* %f' "$root/lib/systemd/system/brelloc-update@.service" ||
        fail "no client update unit"
    # Without a service manager in the root, the test starts the service as the unit would.
    in_root /usr/lib/brelloc/brellocsvc </dev/null >"$work/service.log" 2>&1 &
    service_pid=$!
    wait_for "running service" running
    printf 'account=alice\n' >"$root/var/lib/brelloc/account.test"
    printf 'setting=kept\n' >"$root/etc/brelloc/settings.test"

    if [ -n "$storage" ]; then
        echo "== a backup runs"
        printf 'demo\ncorrect horse battery staple\n' | cli /activate demo@example.com - /customkeytext - ||
            fail "no sign-in"
        mkdir -p "$root/srv/tree"
        for i in $(seq "$tree_files"); do
            head -c $((40000 + i * 1000)) /dev/urandom >"$root/srv/tree/file$i"
        done
        # A plain user's own file, which that user restores through the service later on
        # (package_users_test.sh).
        in_root useradd -m -s /bin/sh brelloc-plain
        mkdir "$root/home/brelloc-plain/own"
        head -c 30000 /dev/urandom >"$root/home/brelloc-plain/own/mine.dat"
        in_root chown -R brelloc-plain: /home/brelloc-plain/own
        chmod 600 "$root/home/brelloc-plain/own/mine.dat"
        printf 'SET\nname: Tree\nguid: {5a3e1c00-0000-4000-8000-000000000009}\nselected: yes\n\nPATHS\ninclude: /srv/tree\ninclude: /home/brelloc-plain/own\n' \
            >"$root/srv/tree.set"
        cli /addbackupset /srv/tree.set || fail "no backup set"
        cli /performance 100 || fail "no performance setting"
        # Each stored file waits a while: the backup still runs when the upgrade begins.
        printf '[{"method": "PUT", "path": "/namedObjects/", "delay_ms": 1000, "count": 100000}]' \
            >"$storage/faults.json"
        cli /backup || fail "no backup started"
        # Stored, not only sent: a file's first request is answered only after the delay, and
        # the upgrade may stop the service before then.
        wait_for "files stored before the upgrade" at_least_stored 3
        stored_files | grep '^/srv/tree/' | sort -u >"$work/stored"
    fi

    echo "== upgrade with the status program and the service running"
    cp "$peer" "$root/usr/local/bin/brellocstat"
    mkfifo "$work/peer.in"
    # The status program is a desktop user's, on that user's session (logind's runtime folder).
    in_root useradd --no-create-home --shell /usr/sbin/nologin pkgdesktop
    desktop_uid=$(in_root id -u pkgdesktop)
    mkdir -p "$root/run/user/$desktop_uid"
    chown "$desktop_uid:$(in_root id -g pkgdesktop)" "$root/run/user/$desktop_uid"
    chmod 0700 "$root/run/user/$desktop_uid"
    desktop_env=(DISPLAY=:42 WAYLAND_DISPLAY=wayland-7 "XDG_RUNTIME_DIR=/run/user/$desktop_uid"
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$desktop_uid/bus")
    chroot --userspec="$desktop_uid:$(in_root id -g pkgdesktop)" "$root" env -i "${desktop_env[@]}" \
        /usr/local/bin/brellocstat --ends-on reinstall-close <"$work/peer.in" >"$work/peer.out" &
    peer_pid=$!
    exec 9>"$work/peer.in"
    wait_for "ready status program" peer_ready
    started=$(date +%s%N)
    in_root dpkg -i /debs/current.deb | tee "$work/upgrade.log"
    echo "figure: upgrade with the service running took $(( ($(date +%s%N) - started) / 1000000 )) ms"
    wait "$peer_pid" || fail "status program did not end well"
    grep -qx "GOT close FROM 0" "$work/peer.out" || fail "no close request"
    grep -qx "GOT reinstall-close FROM 0" "$work/peer.out" || fail "no reinstall-close request"
    grep -q "CloseBrellocApps: service brellocbackup stopped" "$work/upgrade.log" ||
        fail "the service did not stop"
    grep -q "Service brellocbackup started" "$work/upgrade.log" || fail "the service did not start"
    wait_for "running service after the upgrade" running
    # The status program the upgrade closed runs again, as its user, on its session's desktop.
    restarted() { in_root pgrep -u "$desktop_uid" -x brellocstat >/dev/null; }
    wait_for "status program started again" restarted
    restarted_pid=$(in_root pgrep -u "$desktop_uid" -x brellocstat)
    [ "$(in_root pgrep -u 0 -x brellocstat)" = "" ] || fail "a status program runs as root"
    [ "$(stat -c %u "$root/proc/$restarted_pid")" = "$desktop_uid" ] || fail "not the user's"
    for variable in "${desktop_env[@]}"; do
        tr '\0' '\n' <"$root/proc/$restarted_pid/environ" | grep -qxF "$variable" ||
            fail "the status program started again without $variable"
    done
    grep -q "RestartBrellocApps: /usr/local/bin/brellocstat of user $desktop_uid started again" \
        "$work/upgrade.log" || fail "no status program started again"
    # The command line on the PATH, through its link to the launcher.
    [ -L "$root/usr/bin/brellocsvc" ] || fail "no brellocsvc on the PATH"
    state=$(in_root /usr/bin/brellocsvc /currentstate) || fail "brellocsvc on the PATH did not answer"
    case "$state" in
        idle | backingup | restoring | restorequeued) ;;
        *) fail "brellocsvc /currentstate answered $state" ;;
    esac
    [ "$(in_root dpkg-query -W -f '${Version}' brelloc)" = "$current_version" ] ||
        fail "not upgraded"
    [ "$(cat "$root/var/lib/brelloc/account.test")" = account=alice ] || fail "account lost"
    [ "$(cat "$root/etc/brelloc/settings.test")" = setting=kept ] || fail "settings lost"
    if [ -n "$storage" ]; then
        # What the stopped backup recorded as stored must not be sent again.
        mark=$(wc -l <"$storage/requests.log")
        recorded_files | sort -u >"$work/recorded"
        echo "figure: $(wc -l <"$work/recorded") of $tree_files files stored when the upgrade" \
            "stopped the backup"
        # The stop records every upload the storage service answered: what it stored before
        # the upgrade began was answered long before the stop.
        [ -s "$work/recorded" ] || fail "no file recorded before the upgrade"
        comm -23 "$work/stored" "$work/recorded" >"$work/unrecorded"
        [ ! -s "$work/unrecorded" ] ||
            fail "stored before the upgrade but not recorded: $(cat "$work/unrecorded")"
        [ "$(wc -l <"$work/recorded")" -lt "$tree_files" ] || fail "the backup ended before the upgrade"
        # Stopped at a safe point: every store of the service is whole.
        for store in "$root"/var/lib/brelloc/*.dat* "$root"/etc/brelloc/*.dat*; do
            case "$store" in *-journal | *-wal | *-shm) continue ;; esac
            [ "$(head -c 15 "$store" 2>/dev/null)" = "SQLite format 3" ] || continue
            [ "$(sqlite3 -cmd '.timeout 10000' "$store" 'PRAGMA integrity_check')" = ok ] || fail "$store damaged"
        done
        printf '[]' >"$storage/faults.json"
        wait_for "idle service after the upgrade" idle
        cli /backup || fail "no backup after the upgrade"
        wait_for "the rest of the tree stored" all_recorded
        wait_for "the backup's end" idle
        sent_files "$mark" | sort -u | comm -12 - "$work/recorded" >"$work/again"
        [ ! -s "$work/again" ] || fail "sent again after the upgrade: $(cat "$work/again")"

        "$(dirname "$0")/package_users_test.sh" "$root" "$build" "$work" /srv/tree
    fi

    echo "== a unit that does not start leaves the package configured"
    # With a service manager's mark but none running, the units' restart fails.
    mkdir -p "$root/run/systemd/system"
    in_root dpkg -i /debs/current.deb >"$work/reinstall.log" 2>&1 ||
        { cat "$work/reinstall.log"; fail "a unit that did not start failed the package"; }
    [ "$(in_root dpkg-query -W -f '${db:Status-Status}' brelloc)" = installed ] ||
        fail "not configured after a unit did not start"
    rm -rf "$root/run/systemd"
    # The service the reinstall stopped starts again as the test started it.
    in_root /usr/lib/brelloc/brellocsetup-run --start-service brellocbackup >/dev/null
    wait_for "running service after the reinstall" running
    wait_for "status program started again after the reinstall" restarted

    echo "== remove"
    in_root dpkg -L brelloc >"$work/files"
    in_root dpkg -r brelloc
    wait "$service_pid" || true
    kill -0 "$service_pid" 2>/dev/null && fail "the service still runs"
    [ -z "$(service_state)" ] || fail "the service still answers"
    [ -d "$root/var/lib/brelloc" ] || fail "removal took the data"

    echo "== purge"
    in_root dpkg -P brelloc
    while IFS= read -r path; do
        # Folders the package shares with the system stay.
        if [ -e "$root$path" ] && ! [ -d "$root$path" ]; then fail "left $path"; fi
    done <"$work/files"
    for folder in /usr/lib/brelloc /etc/brelloc /var/lib/brelloc /var/lib/brelloc.pending-deletions; do
        [ ! -e "$root$folder" ] || fail "left $folder"
    done
    echo "package installed, upgraded, removed and purged"
    exit 0
fi

build=$(realpath "$1")
peer=$(realpath "$2")
peers=${3:+$(realpath "$3")}
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --pid --fork true 2>/dev/null; then
    echo "SKIP: needs root and private namespaces"
    exit 77
fi
work=$(mktemp -d)
# Closing their input ends the demo peers.
trap 'exec 8>&-; wait; rm -rf "$work"' EXIT
mkdir -p "$work/debs"
# This build as the current version, and the same files as a previous one. No compression and
# no stripping: the test build's package is large and only read once.
# The dependencies are named here: finding them for the test build's many libraries takes
# minutes, and `make package` finds them for its few.
(cd "$build" && cpack -G DEB -B "$work/cpack" -D CPACK_DEBIAN_COMPRESSION_TYPE=none \
    -D CPACK_STRIP_FILES=OFF -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF \
    -D "CPACK_DEBIAN_PACKAGE_DEPENDS=libc6, libstdc++6, libgcc-s1, systemd" \
    >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
mv "$work"/cpack/*.deb "$work/built.deb"
current_version=$(dpkg-deb -f "$work/built.deb" Version)
dpkg-deb -R "$work/built.deb" "$work/tree"
storage=
if [ -n "$peers" ]; then
    # Both packages' branding names the demo peers, as a test's copy of the launcher does.
    mkdir -p "$work/peers"
    mkfifo "$work/peers.in"
    "$peers" "$work/peers" "$work/tree/usr/lib/brelloc/oem.dat" <"$work/peers.in" \
        >"$work/peers.out" 2>&1 &
    peers_pid=$!
    exec 8>"$work/peers.in"
    until grep -q READY "$work/peers.out"; do
        kill -0 "$peers_pid" 2>/dev/null || { cat "$work/peers.out"; exit 1; }
        sleep 0.1
    done
    cp "$work/peers/oem.dat" "$work/peers/cacerts.pem" "$work/tree/usr/lib/brelloc/"
    storage=$(cat "$work/peers/storage-root")
    dpkg-deb -Znone -b "$work/tree" "$work/debs/current.deb" >/dev/null
else
    cp "$work/built.deb" "$work/debs/current.deb"
fi
sed -i "s/^Version: .*/Version: $current_version~previous/" "$work/tree/DEBIAN/control"
dpkg-deb -Znone -b "$work/tree" "$work/debs/previous.deb" >/dev/null
rm -rf "$work/tree" "$work/cpack"
export current_version
echo "figure: package $(stat -c %s "$work/built.deb") bytes (uncompressed), installed" \
    "$(dpkg-deb -f "$work/built.deb" Installed-Size) KiB"
unshare --mount --pid --fork --propagation private "$0" --inside "$work" "$peer" "$build" \
    "$storage"

echo "== lintian"
# What this package skips to stay cheap, and `make package` does (stripping, compression), is
# not checked here.
lintian --tag-display-limit 0 \
    --suppress-tags unstripped-binary-or-object,uses-no-compression-for-data-tarball \
    "$work/built.deb" | tee "$work/lintian.log" || true
if grep -q '^E:' "$work/lintian.log"; then
    echo "FAIL: lintian reports errors" >&2
    exit 1
fi
