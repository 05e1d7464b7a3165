# shellcheck shell=bash
# Variables named in the header below are set or read by the sourcing script.
# shellcheck disable=SC2034,SC2154
# Sourced by the development chat services' scripts (prosody.sh, ejabberd.sh), so that both
# services hold the same names, accounts and certificates and describe themselves to clients in
# one format. A script sets `service` (its name in messages) before sourcing this file, then
# `data` through devservice_data_dir, `certs` ($data/certs), `accounts` ($data/accounts.txt),
# `pidfile`, the ports and `port_variables` (the settings that move them), and defines
# running_pid.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Must match the chat back end's deployment constants: players live at the base domain, each
# room domain is a multi-user chat service. The lower-case forms of the configurable prefixes
# joined to the base domain are hosted as well.
base_domain=arx.test
room_domains=(p2p.arx.test club.arx.test public.arx.test champ-select.arx.test
  post-game.arx.test group.arx.test
  chat.arx.test customgame.arx.test teambuilder.arx.test private.arx.test
  championselect.arx.test postgame.arx.test)

# Tests own 1001-1013 and 1021-1024; 1014-1020 are the demo world's (devservice/demo_world.py).
account_count=${ARX_DEVSERVICE_ACCOUNTS:-24}
first_account=1001

log() { echo "$service: $*" >&2; }

# The absolute data folder: `given`, else `default`; made when missing.
devservice_data_dir() {
  local dir=${1:-$2}
  mkdir -p "$dir"
  (cd "$dir" && pwd)
}

# The first of `stride` consecutive ports for a data folder, in `slots` slots from `first`, so
# services of several build trees can run side by side.
devservice_port_base() {
  local data=$1 first=$2 slots=$3 stride=$4
  echo $((first + ($(printf '%s' "$data" | cksum | cut -d' ' -f1) % slots) * stride))
}

# A test authority and a server certificate for the service's names, made once. A second,
# unrelated authority lets tests show that a certificate from an unknown issuer is refused.
make_certificates() {
  mkdir -p "$certs"
  chmod 700 "$certs"
  if [ ! -s "$certs/ca.pem" ] || [ ! -s "$certs/ca.key" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
      -subj "/CN=arx-chat test authority" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
    rm -f "$certs/server.pem"
  fi
  if [ ! -s "$certs/server.pem" ] || [ ! -s "$certs/server.key" ]; then
    local san="DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1,DNS:$base_domain,DNS:*.$base_domain"
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
      -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
      "$san" >"$certs/server.ext"
    openssl x509 -req -sha256 -days 3650 -in "$certs/server.csr" \
      -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
      -extfile "$certs/server.ext" -out "$certs/server.pem" 2>/dev/null
    rm -f "$certs/server.csr" "$certs/server.ext"
  fi
  if [ ! -s "$certs/other-ca.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
      -subj "/CN=arx-chat unrelated authority" \
      -keyout "$certs/other-ca.key" -out "$certs/other-ca.pem" 2>/dev/null
  fi
  chmod 600 "$certs"/*.key
}

# accounts.txt ("sum<id> <password>" per line, owner only) with a line for every test account;
# passwords already there are kept, so clients holding them stay right. Prints the lines.
ensure_accounts() {
  local id user password
  touch "$accounts"
  chmod 600 "$accounts"
  for ((id = first_account; id < first_account + account_count; id++)); do
    user=sum$id
    password=$(awk -v u="$user" '$1 == u { print $2 }' "$accounts")
    if [ -z "$password" ]; then
      password=$(openssl rand -hex 12)
      echo "$user $password" >>"$accounts"
    fi
    echo "$user $password"
  done
}

# service.env: how clients reach the service. `kind` tells which server it is, for tests of
# what only our own service modules do; further KEY=VALUE lines follow the common ones.
write_service_env() {
  local kind=$1
  shift
  {
    echo "ARX_DEVSERVICE_KIND=$kind"
    echo "ARX_DEVSERVICE_HOST=127.0.0.1"
    echo "ARX_DEVSERVICE_TLS_PORT=$tls_port"
    echo "ARX_DEVSERVICE_STARTTLS_PORT=$starttls_port"
    echo "ARX_DEVSERVICE_DOMAIN=$base_domain"
    # Comma-separated: scripts source this file as shell.
    echo "ARX_DEVSERVICE_ROOM_DOMAINS=$(IFS=,; echo "${room_domains[*]}")"
    echo "ARX_DEVSERVICE_CA=$certs/ca.pem"
    echo "ARX_DEVSERVICE_OTHER_CA=$certs/other-ca.pem"
    echo "ARX_DEVSERVICE_ACCOUNTS_FILE=$accounts"
    printf '%s\n' "$@"
  } >"$data/service.env.new"
  mv "$data/service.env.new" "$data/service.env"
}

# Whether the configuration leaves `module` out: ARX_DEVSERVICE_LEAVE_OUT names modules,
# blank-separated, as the script's own list names them.
left_out() {
  local left_out
  for left_out in ${ARX_DEVSERVICE_LEAVE_OUT:-}; do
    [ "$1" = "$left_out" ] && return 0
  done
  return 1
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Fails, naming the variables that move them, when a port is taken by another program.
check_ports_free() {
  local port
  for port in "$@"; do
    if port_open "$port"; then
      log "port $port on 127.0.0.1 is taken by another program; set $port_variables"
      exit 1
    fi
  done
}

# Waits up to `tenths` tenths of a second for the server to run and take both client ports.
wait_started() {
  local tenths=$1 i
  for ((i = 0; i < tenths; i++)); do
    if running_pid >/dev/null && port_open "$tls_port" && port_open "$starttls_port"; then
      log "started (pid $(running_pid)), TLS port $tls_port, STARTTLS port $starttls_port, data $data"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

stop() {
  local pid
  if ! pid=$(running_pid); then
    rm -f "$pidfile"
    log "not running"
    return 0
  fi
  kill -TERM "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; log "stopped"; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile"
  log "killed (did not stop in 10 s)"
}

# Ends the server at once: its connections drop without a closing word, as when a server
# crashes or the network goes away.
kill_now() {
  local pid
  if pid=$(running_pid); then
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$pidfile"
  log "killed"
}

status() {
  local pid
  if pid=$(running_pid); then
    echo "running pid=$pid tls_port=$tls_port starttls_port=$starttls_port domain=$base_domain data=$data"
  else
    echo "stopped data=$data"
    return 3
  fi
}
