#!/usr/bin/env bash
# `make run`: the service in console mode against the storage and account test services on
# loopback (https), with all its data under build/run (BRELLOC_ROOT). Ctrl+C stops the service
# in order; the test services end with this script, however the service ends.
#
# The service runs from a copy of the program in build/run/bin whose branding points at the
# account test service and whose trusted certificates are the test authority's, so nothing
# outside this run trusts that authority or talks to those services.
set -euo pipefail
build="$(cd "$1" && pwd)"
top="$(cd "$(dirname "$0")/.." && pwd)"
built="$build/service/app/brellocsvc"
if [ ! -x "$built" ]; then
  echo "run: $built is not built" >&2
  exit 1
fi
root="$top/build/run"
mkdir -p "$root/servers/storage" "$root/servers/account" "$root/servers/tls" "$root/bin"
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
# The account's configuration: which encryption keys a sign-in may choose (the default key too).
rm -f "$root/servers/config.db"
sqlite3 "$root/servers/config.db" "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY,
  value NOT NULL, forced INTEGER NOT NULL); INSERT INTO params VALUES
  ('userinfo.allowed_encryption_key_sources', 'DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX', 0);"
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

# The change monitor needs root (fanotify on whole file systems); without it the service finds
# changes by scanning.
filterd="$build/zrdfilter/zrdfilterd"
if [ "$(id -u)" -eq 0 ] && [ -x "$filterd" ]; then
  "$filterd" --register
  setsid "$filterd" > "$root/servers/zrdfilterd.out" 2> "$root/servers/zrdfilterd.log" < /dev/null &
  pids+=($!)
  echo "Change monitor:        running (log: $root/servers/zrdfilterd.log)"
else
  echo "Change monitor:        not running (it needs root): changes are found by scanning"
fi

cat <<INFO
Storage test service:  https://localhost:$storage_port (log: $root/servers/storage.log)
Account test service:  https://localhost:$account_port (log: $root/servers/account.log)
                       sign in with demo@example.com, password "demo":
                       BRELLOC_ROOT=$root $svc /activate demo@example.com -
Service data:          $root (BRELLOC_ROOT)
Service log:           $root/var/lib/brelloc/logs/brelloc.log
Service pipe:          $root/run/ (talk to it with the programs or the command line,
                       BRELLOC_ROOT=$root $svc /currentstate)
Ctrl+C stops the service in order.
INFO

set +e
trap ':' INT  # Ctrl+C is for the service; this script waits for it to stop
setpriv --pdeathsig TERM "$svc" /d 3>&- 4>&-
status=$?
set -e
echo "run: the service stopped (exit status $status)"
exit "$status"
