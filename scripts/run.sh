#!/usr/bin/env bash
# `make run`: the service in console mode against the storage and account test services on
# loopback (https), with all its data under build/run (BRELLOC_ROOT). It signs in with the demo
# account, selects a sample folder (a copy of the project's sources, or SOURCE=<folder>), runs
# a first backup showing its progress, restores one file of it, and leaves the service running.
# Ctrl+C stops the service in order; the test services end with this script, however the
# service ends.
#
# The service runs from a copy of the program in build/run/bin whose branding points at the
# account test service and whose trusted certificates are the test authority's, so nothing
# outside this run trusts that authority or talks to those services.
set -euo pipefail
build="$(cd "$1" && pwd)"
source_folder="${2:-}"
top="$(cd "$(dirname "$0")/.." && pwd)"
built="$build/service/app/brellocsvc"
if [ ! -x "$built" ]; then
  echo "run: $built is not built" >&2
  exit 1
fi
root="$top/build/run"
# Every run is a first backup: the service's data and the storage service's objects start empty
# (the test authority and the sample copy are kept).
rm -rf "$root/etc" "$root/var" "$root/run" "$root/servers/storage" "$root/servers/account" \
  "$root/restored"
mkdir -p "$root/servers/storage" "$root/servers/account" "$root/servers/tls" "$root/bin"
# The desktop programs run as the calling user, who must pass through the service's folders
# (under sudo they are root's) whatever the umask.
mkdir -p "$root/etc" "$root/var/lib" "$root/run"
chmod 0755 "$root" "$root/etc" "$root/var" "$root/var/lib" "$root/run"
export BRELLOC_ROOT="$root"

pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT

# The test services end when their standard input closes: it is a pipe whose only writer is
# this script, so they end with it however it ends.
keepalive="$root/servers/keepalive"
rm -f "$keepalive"
mkfifo "$keepalive"
exec 3<>"$keepalive" 4<"$keepalive"
rm -f "$keepalive"

# Starts a test service in a session of its own (Ctrl+C reaches the service alone) and reads
# the first line it announces into $announced.
announced=
start_server() {
  local name="$1"; shift
  local fifo="$root/servers/$name.port"
  rm -f "$fifo"
  mkfifo "$fifo"
  setsid "$@" > "$fifo" 2> "$root/servers/$name.log" <&4 3>&- 4>&- &
  pids+=($!)
  announced=
  read -r announced < "$fifo" || true
  rm -f "$fifo"
  if [ -z "$announced" ]; then
    echo "run: the $name test service did not start; its log:" >&2
    cat "$root/servers/$name.log" >&2
    exit 1
  fi
}

# A test authority and a certificate for localhost and 127.0.0.1, made once per data folder.
tls="$root/servers/tls"
if [ ! -s "$tls/server.pem" ]; then
  (
    cd "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
      -out ca.pem -days 3650 -subj "/CN=brelloc make run CA" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
      -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.pem 2>/dev/null
  )
fi

# The account service needs oauthlib: Debian's Python has it when another python3 comes first.
python=python3
if ! python3 -c 'import oauthlib' 2>/dev/null && [ -x /usr/bin/python3 ]; then
  python=/usr/bin/python3
fi

start_server storage "$python" "$top/testing/servers/storage_server.py" \
  --root "$root/servers/storage" --tls-port 0 --cert "$tls/server.pem" --key "$tls/server.key"
storage_port=$(echo "$announced" | awk '{print $4}')
# The account's configuration: which encryption keys a sign-in may choose (the default key too),
# and no cap on the upload rate (the default is 1 Mbit/s).
rm -f "$root/servers/config.db"
sqlite3 "$root/servers/config.db" "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY,
  value NOT NULL, forced INTEGER NOT NULL); INSERT INTO params VALUES
  ('userinfo.allowed_encryption_key_sources', 'DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX', 0),
  ('options.speedcap', '-1', 0);"
cat > "$root/servers/account.json" <<JSON
{"users": [{"user": "demo@example.com", "password": "demo"}],
 "new_machines": {"quota": 10737418240},
 "config": {"body_file": "$root/servers/config.db"},
 "cert": "$tls/server.pem", "key": "$tls/server.key"}
JSON
start_server account "$python" "$top/testing/servers/account_service.py" \
  "$root/servers/account.json" "$root/servers/account"
account_port=$(echo "$announced" | awk '{print $2}')

# The program for this run: the built one, its branding pointed at the test services and only
# the test authority trusted (the program reads both from its own folder).
bin="$root/bin"
cp -f "$built" "$bin/brellocsvc"
rm -rf "$bin/images"
cp -r "$top/branding/images" "$bin/images"
sed -e "s|^string - 20535 .*|string - 20535 localhost:$storage_port|" \
    -e "s|^string - 20536 .*|string - 20536 https://localhost:$account_port/|" \
    "$top/branding/oem.dat" > "$bin/oem.dat"
cp -f "$tls/ca.pem" "$bin/cacerts.pem"
svc="$bin/brellocsvc"

# The change monitor needs root (fanotify on whole file systems); without it (or with
# MONITOR=0) the service finds changes by scanning.
filterd="$build/zrdfilter/zrdfilterd"
if [ "$(id -u)" -eq 0 ] && [ -x "$filterd" ] && [ "${MONITOR:-1}" != 0 ]; then
  "$filterd" --register
  setsid "$filterd" > "$root/servers/zrdfilterd.out" 2> "$root/servers/zrdfilterd.log" < /dev/null &
  pids+=($!)
  echo "Change monitor:        running (log: $root/servers/zrdfilterd.log)"
else
  echo "Change monitor:        not running (root only; MONITOR=0 turns it off): changes are found by scanning"
fi

cat <<INFO
Storage test service:  https://localhost:$storage_port (log: $root/servers/storage.log)
Account test service:  https://localhost:$account_port (log: $root/servers/account.log)
Service data:          $root (BRELLOC_ROOT)
Service log:           $root/var/lib/brelloc/logs/brelloc.log
INFO

# The service in the background, in this script's process group: Ctrl+C reaches this script,
# which asks the service to stop (SIGTERM) and waits for it.
setpriv --pdeathsig TERM "$svc" /d > "$root/servers/service.out" 2>&1 3>&- 4>&- &
service=$!
stop_service() { kill -TERM "$service" 2>/dev/null || true; }
trap stop_service INT TERM

cli() { BRELLOC_ROOT="$root" "$svc" "$@" 3>&- 4>&-; }
fail() {
  echo "run: $*; the service keeps running (Ctrl+C stops it), its log:" >&2
  echo "     $root/var/lib/brelloc/logs/brelloc.log" >&2
}

# The sample folder: SOURCE as given, else a fresh copy of the project's tracked sources. The
# service leaves out the system's temporary folders, so a checkout under one of them gets its
# copy in the home folder instead.
under_temporary() { case "$1/" in /tmp/*|/var/tmp/*) return 0;; *) return 1;; esac; }
if [ -n "$source_folder" ]; then
  sample="$(cd "$source_folder" && pwd)"
  if under_temporary "$sample"; then
    echo "run: $sample lies under a temporary folder, which backups leave out" >&2
  fi
else
  sample="$root/sample"
  if under_temporary "$root"; then
    sample="$HOME/brelloc-run-sample"
  fi
  rm -rf "$sample"
  mkdir -p "$sample"
  if git -C "$top" rev-parse --git-dir > /dev/null 2>&1; then
    git -C "$top" ls-files -z | (cd "$top" && xargs -0 cp --parents -t "$sample" 2>/dev/null) || true
  else
    tar -C "$top" --exclude=./build -cf - . | tar -C "$sample" -xf -
  fi
fi
cat > "$root/sample.set" <<END_OF_SET
SET
name: Sample
guid: {5a3e1c00-0000-4000-8000-000000000001}
selected: yes

PATHS
include: $sample
END_OF_SET

pipe_socket="$root/run/brelloc/brellocbackup"
ready=
for _ in $(seq 1 100); do
  if [ -S "$pipe_socket" ] && cli /currentstate > /dev/null 2>&1; then ready=1; break; fi
  if ! kill -0 "$service" 2>/dev/null; then break; fi
  sleep 0.2
done
step() { printf '%-23s' "$1"; }
if [ -z "$ready" ]; then
  fail "the service did not start"
elif ! { step "Sign-in:"; printf 'demo\ndemo key text\n' | cli /activate demo@example.com - /customkeytext - \
     > "$root/servers/activate.out" 2>&1; }; then
  echo "failed"; cat "$root/servers/activate.out" >&2
  [ "$(id -u)" = 0 ] || echo "Signing in is for administrators: run make run as root." >&2
  fail "the demo sign-in failed"
elif ! { echo "demo@example.com"; step "Selection:"; cli /addbackupset "$root/sample.set"; }; then
  echo "failed"; fail "the sample selection was refused"
else
  echo "$sample ($(find "$sample" -type f | wc -l) files, $(du -sh "$sample" | cut -f1))"
  # No automatic throttling while a user is active at the machine: the demo uses the line.
  cli /performance 100 || true
  echo "First backup:"
  if "$python" "$top/scripts/follow_job.py" "$pipe_socket" backup "$svc" /backup; then
    # Restores one file of the backup beside the others, and checks it came back whole.
    probe="$(find "$sample" -type f -size +1k | sort | sed -n 1p)"
    if [ -n "$probe" ]; then
      mkdir -p "$root/restored"
      target="$root/restored/$(basename "$probe")"
      echo "Restore of $probe (newest version) to $target:"
      if "$python" "$top/scripts/follow_job.py" "$pipe_socket" restore \
           "$svc" /restore "$probe" -1 "$target" && cmp -s "$probe" "$target"; then
        echo "  the restored file equals its source"
      else
        fail "the restore did not bring the file back"
      fi
    fi
  else
    fail "the first backup did not succeed"
  fi
fi

# The desktop programs, when a display is there (GUI=0 leaves them out). They run as the
# desktop user, never as root: under sudo as the user who called it, in that user's session,
# with a home and a runtime folder of their own in the run's root. They end with this script.
desktop=()
as=
display="${DISPLAY:-}${WAYLAND_DISPLAY:-}"
if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  uid=$(id -u "$SUDO_USER")
  # sudo keeps DISPLAY and XAUTHORITY; the rest of the session is found in its runtime folder.
  session=/run/user/$uid
  wayland=${WAYLAND_DISPLAY:-}
  if [ -z "$wayland" ] && [ -S "$session/wayland-0" ]; then wayland=wayland-0; fi
  bus=${DBUS_SESSION_BUS_ADDRESS:-}
  if [ -z "$bus" ] && [ -S "$session/bus" ]; then bus=unix:path=$session/bus; fi
  desktop=(runuser -u "$SUDO_USER" -- env BRELLOC_ROOT="$root" XDG_RUNTIME_DIR="$session")
  for setting in DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="$wayland" \
                 XAUTHORITY="${XAUTHORITY:-}" DBUS_SESSION_BUS_ADDRESS="$bus"; do
    # An empty value is not the same as none to the display's libraries.
    [ -z "${setting#*=}" ] || desktop+=("$setting")
  done
  display="${DISPLAY:-}$wayland"
  as="as $SUDO_USER, "
fi
start_program() {
  local what="$1" program="$2" log="$root/$3.log"
  if [ ! -x "$program" ]; then
    echo "run: $program is not built; the $what is left out" >&2
  else
    "${desktop[@]}" "$program" > "$log" 2>&1 < /dev/null 3>&- 4>&- &
    pids+=($!)
    echo "The $what runs (${as}its output in $log)."
  fi
}
if [ "${GUI:-1}" != 0 ] && [ -n "$display" ]; then
  conf="$build/conf/app/brellocconf"
  stat="$build/stat/app/brellocstat"
  if [ "$(id -u)" = 0 ] && [ "${#desktop[@]}" = 0 ]; then
    echo "The desktop programs run as the desktop user, not as root: as that user run"
    echo "  BRELLOC_ROOT=$root $conf"
    echo "  BRELLOC_ROOT=$root $stat"
  elif [ "${#desktop[@]}" != 0 ] && ! "${desktop[@]}" sh -c \
       'test -x "$1/run" && { [ ! -S "$2" ] || test -w "$2"; }' sh "$root" "$pipe_socket"; then
    echo "run: $SUDO_USER cannot reach $root or its service's socket; the desktop programs" \
      "are left out" >&2
  else
    if [ -n "$as" ]; then
      mkdir -p "$root/home/$uid" "$root/run/user/$uid"
      chown "$SUDO_USER:" "$root/home/$uid" "$root/run/user/$uid"
      chmod 0700 "$root/home/$uid" "$root/run/user/$uid"
      chmod 0755 "$root/home" "$root/run/user"
    fi
    start_program "configuration program" "$conf" conf
    start_program "status program" "$stat" stat
  fi
fi

cat <<INFO

The service keeps running. Try, in another terminal:
  export BRELLOC_ROOT=$root
  svc=$svc
  \$svc /currentstate                      # idle, backingup or restoring
  (edit a file under $sample)
  \$svc /backup                            # sends only what changed
  \$svc /restore <file> -1 <target file>   # the newest version (-1) of a backed-up file
  \$svc /lastbackupresult
  \$svc /collectlog <folder>               # logs and reports as one archive there
Ctrl+C stops the service in order.
INFO

set +e
while :; do
  wait "$service"
  status=$?
  kill -0 "$service" 2>/dev/null || break  # woken by Ctrl+C: wait for the stop to finish
done
set -e
echo "run: the service stopped (exit status $status)"
exit "$status"
