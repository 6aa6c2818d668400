#!/usr/bin/env bash
# The installed package as the people at the desktop meet it: called by package_test.sh inside
# its throwaway root, with the service running as root and a first backup of TREE done. A member
# of the administrators' group and a plain user (made here, the plain user before the backup
# when it holds a file of theirs) use the command line and the programs (the window tests'
# installed suites, on a virtual display with a session bus of their own): the administrator
# sees and changes what every user shares, the plain user reaches the service, gets back their
# own files through it and is shown nobody's files; the administrator turns the local backup on,
# into a folder of root's, whose store and archive are the administrators' alone. Screenshots go
# to BUILD/screenshots/installed/.
#
#   package_users_test.sh ROOT BUILD WORK TREE
set -euo pipefail
root=$1 build=$2 work=$3 tree=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
in_root() { chroot "$root" "$@"; }
admin=brelloc-admin plain=brelloc-plain
in_root useradd -m -G sudo -s /bin/sh "$admin"
# The plain user may exist already, with a file of their own in the backup.
in_root id -u "$plain" >/dev/null 2>&1 || in_root useradd -m -s /bin/sh "$plain"
# A user's process as a person's session starts it: their ids and groups, their home, no
# BRELLOC_ROOT (every location is the machine's), a runtime folder of their own.
as_user() {
    local user=$1; shift
    local uid
    uid=$(in_root id -u "$user")
    mkdir -p "$root/run/user/$uid"
    chown "$uid:$uid" "$root/run/user/$uid"
    chmod 0700 "$root/run/user/$uid"
    in_root setpriv --reuid="$user" --regid="$user" --init-groups \
        env -i HOME="/home/$user" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin \
        XDG_RUNTIME_DIR="/run/user/$uid" LANG=C.UTF-8 ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
        ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
        LSAN_OPTIONS=suppressions=/opt/brelloc-tests/display_leaks.supp "$@"
}
# The test build's libraries, which the programs load, are reached by every user, however
# private the folder the tree lies in (changed in the throwaway root alone).
folder=$(dirname "$build")
while [ "$folder" != / ]; do
    chmod o+x "$root$folder"
    folder=$(dirname "$folder")
done

echo "== the command line on the PATH, as each user"
for user in "$admin" "$plain"; do
    state=$(as_user "$user" brellocsvc /currentstate) || fail "$user: no answer from the service"
    [ "$state" = idle ] || fail "$user: the service's state reads '$state'"
done
as_user "$admin" brellocsvc /backedupfiles "/home/$admin/files.csv" ||
    fail "the administrator cannot list the backed-up files"
grep -q "$tree/" "$root/home/$admin/files.csv" || fail "the list names nothing of $tree"
if as_user "$plain" brellocsvc /backedupfiles "/home/$plain/files.csv" >"$work/plain.out" 2>&1; then
    fail "a plain user listed every user's backed-up files"
fi
! grep -q "$tree/" "/$root/home/$plain/files.csv" 2>/dev/null || fail "a plain user was shown the files"
grep -q "administrator" "$work/plain.out" || fail "no refusal said: $(cat "$work/plain.out")"
! grep -qi 'sqlite\|errno' "$work/plain.out" || fail "a raw store error shown: $(cat "$work/plain.out")"

echo "== a plain user restores their own file through the service, and nobody else's"
own=/home/$plain/own/mine.dat
restored=/home/$plain/restored
as_user "$plain" brellocsvc /restore "$own" -1 "$restored" >"$work/plain.out" 2>&1 ||
    fail "a plain user could not restore their own file: $(cat "$work/plain.out")"
# Queued on the service's restores: the file gets its name only once whole.
for _ in $(seq 600); do
    [ -e "$root$restored" ] && [ "$(as_user "$plain" brellocsvc /currentstate)" = idle ] && break
    sleep 0.5
done
cmp "$root$own" "$root$restored" || fail "the plain user's restored file differs from its source"
[ "$(stat -c %u "$root$restored")" = "$(in_root id -u "$plain")" ] ||
    fail "the restored file is uid $(stat -c %u "$root$restored")'s"
# Root's file, which the plain user may not read, and a name never backed up beside it: one
# refusal for both, naming neither.
file=$(find "$root$tree" -type f | LC_ALL=C sort | tail -n1)
chmod 600 "$file"
for name in "${file#"$root"}" "$tree/never-backed-up"; do
    status=0
    as_user "$plain" brellocsvc /restore "$name" -1 "/home/$plain/theirs" >"$work/plain.out" 2>&1 ||
        status=$?
    [ "$status" = 5 ] || fail "a plain user's restore of $name ended with $status: $(cat "$work/plain.out")"
    [ ! -e "$root/home/$plain/theirs" ] || fail "a plain user got $name back"
    grep -q "You may restore only files you can read" "$work/plain.out" ||
        fail "no refusal said: $(cat "$work/plain.out")"
    ! grep -q "$tree" "$work/plain.out" || fail "the refusal names a file: $(cat "$work/plain.out")"
done
chmod 644 "$file"

echo "== the shared stores: root's and the administrators'"
group=$(in_root getent group sudo | cut -d: -f3)
for store in etc/brelloc/conf.dat:660 etc/brelloc/registry.db:664 var/lib/brelloc/state.dat:660 \
    var/lib/brelloc/changes.dat:660; do
    mode=${store#*:} store=${store%:*}
    [ -e "$root/$store" ] || continue
    [ "$(stat -c '%u %g %a' "$root/$store")" = "0 $group $mode" ] ||
        fail "/$store is $(stat -c '%U:%G %a' "$root/$store")"
done
[ "$(stat -c '%u %g %a' "$root/var/lib/brelloc")" = "0 $group 2770" ] ||
    fail "/var/lib/brelloc is $(stat -c '%U:%G %a' "$root/var/lib/brelloc")"

echo "== the programs, as the administrator and as the plain user"
# The test programs run beside the installed branding, as the installed programs do.
tests=$root/opt/brelloc-tests
mkdir -p "$tests"
cp "$build/conf/app/installed_display_tests" "$build/stat/app/stat_display_tests" "$tests/"
cp -r "$root/usr/lib/brelloc/oem.dat" "$root/usr/lib/brelloc/images" "$tests/"
cp "$BRELLOC_SOURCE_DIR/gui/widgets/display_leaks.supp" "$tests/"
# The desktop's network manager stand-in the window tests start, found below their source folder.
mkdir -p "$tests/testing/support"
cp "$BRELLOC_SOURCE_DIR/testing/support/network_manager_stand_in.py" "$tests/testing/support/"
mkdir -p "$root/srv/extra/more"
for i in 1 2 3; do head -c $((3000 * i)) /dev/urandom >"$root/srv/extra/more/added$i"; done
# The local backup's location: a folder of root's on the throwaway root's overlay, where
# the service keeps owners and so shares the store with the administrators.
local_copies=/srv/local-backup
mkdir -m 0755 "$root$local_copies"
mkdir -p "$build/screenshots/installed"
# A display number of this run's own: the X server's abstract socket is shared with the tests
# beside it.
display=$((600 + $$ % 300))
display_test() {
    local user=$1 program=$2 filter=$3
    local home=/home/$user status=0
    echo "-- $user: $program $filter"
    as_user "$user" sh -c 'cd "$HOME" && exec "$@"' sh \
        env BRELLOC_INSTALLED_TREE="$tree" BRELLOC_INSTALLED_EXTRA=/srv/extra \
        BRELLOC_INSTALLED_LOCAL="$local_copies" \
        BRELLOC_SOURCE_DIR=/opt/brelloc-tests \
        xvfb-run -n "$display" -s "-screen 0 1280x1024x24" dbus-run-session -- \
        "/opt/brelloc-tests/$program" --gtest_also_run_disabled_tests --gtest_filter="$filter" ||
        status=$?
    display=$((display + 1))
    cp -r "$root$home/screenshots/installed/." "$build/screenshots/installed/" 2>/dev/null || true
    [ "$status" = 0 ] || fail "$user: $program $filter"
}
# One application object per process: each test alone.
display_test "$admin" installed_display_tests 'InstalledAdministrator.*Sees*'
display_test "$admin" installed_display_tests 'InstalledAdministrator.*Restores*'
display_test "$admin" stat_display_tests 'InstalledStatus.*'
display_test "$admin" installed_display_tests 'InstalledAdministrator.*LocalBackup*'
# The local backup's store and archive, and every folder the service made in them, are root's
# and the administrators' (the plain user's case below relies on it).
[ -n "$(find "$root$local_copies" -mindepth 1 -type d -name '*-history')" ] ||
    fail "no local backup archive below $local_copies"
wrong=$(find "$root$local_copies" -mindepth 1 -type d ! \( -uid 0 -gid "$group" -perm 0750 \) \
    -printf '%P %u:%g %m\n')
[ -z "$wrong" ] || fail "local backup folders not root's and the administrators' 0750: $wrong"
display_test "$plain" installed_display_tests 'InstalledPlainUser.*GetsEmpty*'
display_test "$plain" installed_display_tests 'InstalledPlainUser.*LocalBackup*'
first=$(find "$root$tree" -type f | LC_ALL=C sort | head -n1)
cmp "$first" "$root/home/$admin/restored$tree/$(basename "$first")" ||
    fail "the file restored from the Restore tab differs from its source"
echo "the installed programs work for an administrator and a plain user"
