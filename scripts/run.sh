#!/usr/bin/env bash
# `make run`: the service in console mode against the storage and account test services on
# loopback, with all its data under build/run (BRELLOC_ROOT). Ctrl+C stops the service in
# order, then the test services.
set -euo pipefail
build="$(cd "$1" && pwd)"
top="$(cd "$(dirname "$0")/.." && pwd)"
svc="$build/service/app/brellocsvc"
if [ ! -x "$svc" ]; then
  echo "run: $svc is not built" >&2
  exit 1
fi
root="$top/build/run"
mkdir -p "$root/servers/storage" "$root/servers/account"
export BRELLOC_ROOT="$root"

pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT

# Starts a test service in a session of its own (Ctrl+C reaches the service alone) and reads
# the port it announces on its first line.
start_server() {
  local name="$1"; shift
  local fifo="$root/servers/$name.port"
  rm -f "$fifo"
  mkfifo "$fifo"
  setsid "$@" > "$fifo" 2> "$root/servers/$name.log" < /dev/null &
  pids+=($!)
  local line
  read -r line < "$fifo" || true
  rm -f "$fifo"
  local port
  port=$(echo "$line" | awk '{print $2}')
  if [ -z "$port" ]; then
    echo "run: the $name test service did not start; its log:" >&2
    cat "$root/servers/$name.log" >&2
    exit 1
  fi
  echo "$port"
}

# The account service needs oauthlib: Debian's Python has it when another python3 comes first.
python=python3
if ! python3 -c 'import oauthlib' 2>/dev/null && [ -x /usr/bin/python3 ]; then
  python=/usr/bin/python3
fi

storage_port=$(start_server storage "$python" "$top/testing/servers/storage_server.py" \
  --root "$root/servers/storage")
echo '{"users": [{"user": "demo@example.com", "password": "demo"}]}' > "$root/servers/account.json"
account_port=$(start_server account "$python" "$top/testing/servers/account_service.py" \
  "$root/servers/account.json" "$root/servers/account")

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
Storage test service:  http://127.0.0.1:$storage_port (log: $root/servers/storage.log)
Account test service:  http://127.0.0.1:$account_port (log: $root/servers/account.log)
Service data:          $root (BRELLOC_ROOT)
Service log:           $root/var/lib/brelloc/logs/brelloc.log
Service pipe:          $root/run/ (talk to it with the programs or the command line,
                       BRELLOC_ROOT=$root $svc /currentstate)
Ctrl+C stops the service in order.
INFO

set +e
trap ':' INT  # Ctrl+C is for the service; this script waits for it to stop
"$svc" /d
status=$?
set -e
echo "run: the service stopped (exit status $status)"
exit "$status"
