#!/bin/sh
# run_display_test.sh HOME_DIR PROGRAM ARGS...: runs a display test of the desktop programs on a
# virtual X display with a session bus of its own, as a user other than root (the programs
# refuse root): started as root, it drops to nobody; the home folder and the screenshots folder
# are made theirs.
set -e
# The dropped user must reach the tree. A clone inside a folder only its owner may enter (as
# `mktemp -d` makes) is reached in a mount namespace of the test's own, where the topmost such
# folder is a world-searchable stand-in holding only the tree; nothing changes outside it.
if [ "$(id -u)" = 0 ] && [ -z "${BRELLOC_DISPLAY_REACHABLE:-}" ]; then
    tree=$(cd "$(dirname "$0")/../.." && pwd)
    blocked=
    folder=$tree
    while [ "$folder" != / ]; do
        folder=$(dirname "$folder")
        if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$folder"; then
            blocked=$folder
        fi
    done
    if [ -n "$blocked" ]; then
        exec unshare -m --propagation private sh -c '
            set -e
            keep=$(mktemp -d /run/brelloc-display.XXXXXX)
            mount --bind "$1" "$keep"
            mount -t tmpfs -o mode=0755 brelloc-display "$2"
            mkdir -p "$1"
            mount --bind "$keep" "$1"
            umount "$keep"
            rmdir "$keep"
            cd "$3"
            shift 3
            BRELLOC_DISPLAY_REACHABLE=1 exec "$@"' sh "$tree" "$blocked" "$PWD" "$0" "$@"
    fi
fi
home=$1
program=$2
shift 2
# The test backs up a folder in its home: the service leaves out the system's volatile folders,
# so a tree below one of them gets a home of its own elsewhere, removed afterwards.
own_home=
case "$(realpath -m "$home")/" in
/tmp/* | /var/tmp/* | /run/* | /var/cache/*)
    own_home=$(mktemp -d /var/lib/brelloc-display-home.XXXXXX)
    home=$own_home
    ;;
esac
mkdir -p screenshots/conf screenshots/stat "$home"
as_user=
if [ "$(id -u)" = 0 ]; then
    # In the admin group (sudo), as an administrator at the desktop: signing in and selecting
    # are theirs.
    admin=$(getent group sudo | cut -d: -f3)
    # BRELLOC_DISPLAY_NOT_ADMIN=1: outside it, as a user without rights.
    [ -z "${BRELLOC_DISPLAY_NOT_ADMIN:-}" ] || admin=65534
    chown "65534:${admin:-65534}" screenshots/conf screenshots/stat "$home"
    as_user="setpriv --reuid=65534 --regid=${admin:-65534} --clear-groups"
fi
# -ac: the dropped user cannot read the root-owned authority file xvfb-run writes.
if [ -z "$own_home" ]; then
    HOME=$home exec xvfb-run -a -s "-ac -screen 0 1280x1024x24" $as_user \
        dbus-run-session -- "$program" "$@"
fi
status=0
HOME=$home xvfb-run -a -s "-ac -screen 0 1280x1024x24" $as_user \
    dbus-run-session -- "$program" "$@" || status=$?
rm -rf "$own_home"
exit $status
