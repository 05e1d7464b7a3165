#!/usr/bin/env bash
# Builds what is needed, starts the development chat service and runs the plugin in the
# development host logged in as the demo player. Ctrl-C stops both.
# Arguments are passed on to the host (see README); a later --seed or --port wins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh normal

build=$root/build/normal
service_dir=$build/devservice
port=${ARX_DEVHOST_PORT:-8421}
account=sum1001

if ! python3 -c 'import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
  echo "run: port $port is in use; stop what listens there or set ARX_DEVHOST_PORT" >&2
  exit 1
fi

bash devservice/prosody.sh start "$service_dir"
# shellcheck disable=SC1091
source "$service_dir/service.env"
password=$(awk -v a="$account" '$1 == a { print $2 }' "$ARX_DEVSERVICE_ACCOUNTS_FILE")

# The seed with the service's port; it holds no secret, but stays private like the rest.
seed=$build/devhost-seed.json
umask 077
python3 - "$root/devhost/seed.sample.json" "$seed" "$ARX_DEVSERVICE_TLS_PORT" <<'PY'
import json, sys
source, target, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
seed = json.load(open(source))
for entry in seed["resources"]["/data-store/v1/system-settings/region_data"].values():
    entry["servers"]["chat"]["chat_port"] = port
json.dump(seed, open(target, "w"), indent=2)
PY

host_pid=
stop() {
  trap - INT TERM EXIT
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  bash devservice/prosody.sh stop "$service_dir" >/dev/null 2>&1 || true
}
trap stop INT TERM EXIT

port_file=$build/devhost.port
rm -f "$port_file"
SSL_CERT_FILE=$ARX_DEVSERVICE_CA "$build/bin/arx-devhost" \
  --plugin "$build/lib/plx-be-arx-chat.so" --seed "$seed" --port "$port" \
  --port-file "$port_file" "$@" &
host_pid=$!
for _ in $(seq 1 100); do
  [ -s "$port_file" ] && break
  kill -0 "$host_pid" 2>/dev/null || { echo "run: the development host did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$port_file" ] || { echo "run: the development host did not start" >&2; exit 1; }
url=http://127.0.0.1:$(cat "$port_file")

# What the client's core does once the player has logged in.
put() {
  curl -fsS --retry 30 --retry-connrefused --retry-max-time 15 -o /dev/null -X PUT \
    "$url/core$1" -H 'Content-Type: application/json' --data-binary "$2"
}
# The password goes through a private file, never on a command line.
credentials=$build/devhost-credentials.json
python3 -c 'import json,sys; print(json.dumps({"username": sys.argv[1], "password": sys.stdin.read().strip(), "gasToken": None}))' \
  "$account" <<<"$password" >"$credentials"
put /arx-login/v1/login-platform-credentials "@$credentials"
rm -f "$credentials"
put /arx-login/v1/session "{\"state\":\"SUCCEEDED\",\"accountId\":${account#sum},\"username\":\"$account\",\"summonerId\":${account#sum},\"isNewPlayer\":false,\"gasToken\":null}"

echo "run: chat back end at $url (session: $url/arx-chat/v1/session, events: $url/devhost/events, API: $url/openapi.json); Ctrl-C stops"
wait "$host_pid"
