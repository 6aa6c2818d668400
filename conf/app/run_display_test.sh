#!/bin/sh
# run_display_test.sh HOME_DIR PROGRAM ARGS...: runs a display test of the desktop programs on a
# virtual X display with a session bus of its own, as a user other than root (the programs
# refuse root): started as root, it drops to nobody; the home folder and the screenshots folder
# are made theirs.
set -e
home=$1
program=$2
shift 2
mkdir -p screenshots/conf "$home"
as_user=
if [ "$(id -u)" = 0 ]; then
    # In the admin group (sudo), as an administrator at the desktop: signing in and selecting
    # are theirs.
    admin=$(getent group sudo | cut -d: -f3)
    chown "65534:${admin:-65534}" screenshots/conf "$home"
    as_user="setpriv --reuid=65534 --regid=${admin:-65534} --clear-groups"
fi
# -ac: the dropped user cannot read the root-owned authority file xvfb-run writes.
HOME=$home exec xvfb-run -a -s "-ac -screen 0 1280x1024x24" $as_user \
    dbus-run-session -- "$program" "$@"
