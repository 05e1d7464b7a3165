#!/usr/bin/env bash
# Development chat service on ejabberd: a standard XMPP server on loopback beside prosody.sh's,
# so the client is shown right on the wire against more than one real server.
#
#   devservice/ejabberd.sh start|stop|kill|restart|status|accounts [data-dir]
#   devservice/ejabberd.sh import file [data-dir]
#
# The commands mean what they mean for prosody.sh (kill ends the server at once with SIGKILL),
# and each is idempotent and needs no set-up by hand. import loads a server-data file
# (XEP-0227: rosters and the like of the test accounts) into the running server in one command. Everything lives under the data folder
# (argument, else $ARX_EJABBERD_DIR, else build/ejabberd): the local test authority and server
# certificate made as prosody.sh makes them, accounts.txt with the same user names, service.env
# in prosody.sh's format (ARX_DEVSERVICE_KIND=ejabberd), and under server/ ejabberd's own
# configuration, Mnesia spool, logs and pid file.
#
# None of our service modules run here: this is the server as its makers ship it. So the
# password of an account is registered as "AIR_" followed by the password of accounts.txt,
# which is what a client puts on the wire for Prosody too; tokens, gas tokens, account states,
# display names and the service's own conversations are not there. Carbons (for sessions that
# enable them), multi-user chat on the room domains of prosody.sh, stream management with
# resumption (mod_stream_mgmt; a dropped client's session waits ARX_DEVSERVICE_RESUME_WINDOW
# seconds, default 30, for a resume), pings (mod_ping) and client state indication
# (mod_client_state, which holds presences, chat states and PEP while a client is inactive) and
# offline storage (mod_offline: what reaches a player who is not online is delivered, stamped,
# when the player is back; it stands in for the archive a standard server does not have),
# privacy lists and the blocking command (mod_privacy, mod_blocking) are;
# server-to-server traffic is not. ARX_DEVSERVICE_LEAVE_OUT names modules (blank-separated,
# without "mod_": "client_state", "stream_mgmt", "blocking") that start and restart leave out of the
# configuration, as for prosody.sh. start restarts a running server whose configuration differs
# from the one it writes.
#
# ejabberdctl runs the server from this configuration. As root it runs it as the package's
# unprivileged ejabberd user, which therefore owns server/ (when that user cannot reach the data
# folder, server/ moves to a folder of its own under /var/lib/ejabberd). Its commands reach the
# server over Erlang distribution, which listens on loopback on a port of its own: no epmd, no
# node name shared with the system's instance.
#
# Ports (loopback only): ARX_EJABBERD_TLS_PORT (TLS from the first byte),
# ARX_EJABBERD_STARTTLS_PORT (STARTTLS) and ARX_EJABBERD_DIST_PORT (Erlang distribution). By
# default they are derived from the data folder, apart from the range prosody.sh uses.
# ARX_DEVSERVICE_ACCOUNTS sets how many test accounts exist (default 20, ids 1001 upwards).
# ARX_EJABBERD_LOGLEVEL sets the server's log level (default info; debug shows, among much else,
# when the client-state module releases what it held).
set -euo pipefail

service=devservice/ejabberd
# shellcheck source=devservice/common.sh
source "$(dirname "$0")/common.sh"
command=${1:-status}
# import takes its file before the data folder.
case "$command" in
  import) data_arg=${3:-} ;;
  *) data_arg=${2:-} ;;
esac
data=$(devservice_data_dir "$data_arg" "${ARX_EJABBERD_DIR:-$root/build/ejabberd}")
key=$(printf '%s' "$data" | cksum | cut -d' ' -f1)

# Three ports a tree, apart from prosody.sh's and below the kernel's ephemeral ports (32768 up).
port_base=$(devservice_port_base "$data" 28000 1500 3)
starttls_port=${ARX_EJABBERD_STARTTLS_PORT:-$port_base}
tls_port=${ARX_EJABBERD_TLS_PORT:-$((port_base + 1))}
dist_port=${ARX_EJABBERD_DIST_PORT:-$((port_base + 2))}
port_variables="ARX_EJABBERD_TLS_PORT, ARX_EJABBERD_STARTTLS_PORT and ARX_EJABBERD_DIST_PORT"
# The server's log level (ejabberd's names: info, debug, ...), for a look at what it does.
loglevel=${ARX_EJABBERD_LOGLEVEL:-info}
if ! [[ $loglevel =~ ^(none|emergency|alert|critical|error|warning|notice|info|debug)$ ]]; then
  log "ARX_EJABBERD_LOGLEVEL must be one of ejabberd's log levels: $loglevel"
  exit 2
fi
resume_window=${ARX_DEVSERVICE_RESUME_WINDOW:-30}
if ! [[ $resume_window =~ ^[0-9]+$ ]]; then
  log "ARX_DEVSERVICE_RESUME_WINDOW must be a number of seconds: $resume_window"
  exit 2
fi

certs=$data/certs
accounts=$data/accounts.txt
node=arx$key@localhost

# ejabberdctl lives in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin

# Who runs the server: as root the package's user, else the caller, whom ejabberdctl accepts
# only when it is that user.
run_user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then run_user=ejabberd; fi

need_tools() {
  if ! command -v ejabberdctl >/dev/null || ! command -v openssl >/dev/null ||
     ! id ejabberd >/dev/null 2>&1; then
    log "ejabberd or openssl missing: run scripts/setup.sh"
    exit 1
  fi
  if [ "$run_user" != ejabberd ]; then
    log "ejabberdctl runs the server only as root or as the ejabberd user"
    exit 1
  fi
}

as_run_user() {
  if [ "$run_user" = "$(id -un)" ]; then "$@"; else runuser -u "$run_user" -- "$@"; fi
}

# The folder the server owns. It stays under the data folder unless the server's user cannot
# get there (a data folder below a private home, say).
choose_server_dir() {
  server=$data/server
  mkdir -p "$server"
  if [ "$run_user" != "$(id -un)" ]; then
    chown "$run_user:" "$server"
    if ! as_run_user test -w "$server"; then
      server=/var/lib/ejabberd/arx-$key
      log "user $run_user cannot reach $data; the server's files live in $server"
      mkdir -p "$server"
      chown "$run_user:" "$server"
    fi
  fi
  pidfile=$server/ejabberd.pid
  logfile=$server/logs/ejabberd.log
}

# The modules' section of the configuration, less those named in ARX_DEVSERVICE_LEAVE_OUT
# (by their names without "mod_": "client_state" for a server that offers no client state
# indication, "stream_mgmt" for one without stream management).
modules() {
  local muc_hosts="" domain
  for domain in "${room_domains[@]}"; do muc_hosts+="
      - $domain"; done
  local -A options=(
    [blocking]=" {}"
    [carboncopy]=" {}"
    [client_state]="
    queue_presence: true
    queue_chat_states: true
    queue_pep: true"
    [disco]=" {}"
    [offline]=" {}"
    [muc]="
    hosts:$muc_hosts
    access_create: all
    default_room_options:
      persistent: false
      public: false"
    [ping]=" {}"
    [privacy]=" {}"
    [roster]="
    versioning: false"
    [stream_mgmt]="
    resume_timeout: $resume_window
    max_resume_timeout: $resume_window"
  )
  local module
  for module in blocking carboncopy client_state disco offline muc ping privacy roster stream_mgmt; do
    left_out "$module" || echo "  mod_$module:${options[$module]}"
  done
}

write_config() {
  local certfiles=$server/certs
  mkdir -p "$certfiles" "$server/spool" "$server/logs"
  # The server's user reads its own copies; the authority's key never leaves certs/.
  cp "$certs/server.pem" "$certs/server.key" "$certs/ca.pem" "$certfiles/"
  chmod 700 "$certfiles" "$server/spool"
  chmod 600 "$certfiles"/*

  cat >"$server/ejabberd.yml.new" <<CONFIG
# Generated by devservice/ejabberd.sh; edits are overwritten.
hosts:
  - $base_domain
loglevel: $loglevel
hide_sensitive_log_data: true
certfiles:
  - $certfiles/server.pem
  - $certfiles/server.key
ca_file: $certfiles/ca.pem

listen:
  - port: $starttls_port
    ip: "127.0.0.1"
    module: ejabberd_c2s
    backlog: 128
    starttls_required: true
  - port: $tls_port
    ip: "127.0.0.1"
    module: ejabberd_c2s
    backlog: 128
    tls: true

# Passwords are kept as given, so PLAIN checks them as the client sends them.
auth_method: internal
auth_password_format: plain
# Only local accounts, only through the listeners above: no server-to-server traffic.
s2s_access: none
acl:
  local:
    user_regexp: ""
access_rules:
  local:
    allow: local
  c2s:
    allow: all

# No rate limits: game clients may send thousands of messages a second.
# Modules left out (ARX_DEVSERVICE_LEAVE_OUT): ${ARX_DEVSERVICE_LEAVE_OUT:-none}
modules:
$(modules)
CONFIG
  mv "$server/ejabberd.yml.new" "$server/ejabberd.yml"

  cat >"$server/ejabberdctl.cfg" <<CTL
# Generated by devservice/ejabberd.sh; sourced by ejabberdctl.
ERLANG_NODE=$node
ERL_DIST_PORT=$dist_port
EJABBERD_PID_PATH=$pidfile
ERL_OPTIONS="-env ERL_CRASH_DUMP_BYTES 0"
CONTRIB_MODULES_PATH=$server/contrib
CONTRIB_MODULES_CONF_DIR=$server/contrib
EJABBERD_BYPASS_WARNINGS=true
CTL
  # Erlang distribution on loopback only; localhost without asking a name server.
  echo '-kernel inet_dist_use_interface {127,0,0,1}' >"$server/vm.args"
  printf '{lookup, [file, native]}.\n{host, {127,0,0,1}, ["localhost"]}.\n' >"$server/inetrc"
  chown -R "$run_user:" "$server"

  local stream_management=on
  left_out stream_mgmt && stream_management=off
  write_service_env ejabberd "ARX_DEVSERVICE_SCRIPT=$root/devservice/ejabberd.sh" \
    "ARX_DEVSERVICE_STREAM_MANAGEMENT=$stream_management" \
    "ARX_DEVSERVICE_RESUME_WINDOW=$resume_window"
}

ctl() {
  ejabberdctl --config-dir "$server" --spool "$server/spool" --logs "$server/logs" "$@"
}

running_pid() {
  [ -s "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  # Only the Erlang node of this data folder counts.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$node" || return 1
  echo "$pid"
}

# Registers every account with its password as the client sends it. The server keeps accounts
# across restarts and records what it was given in accounts.registered (user and hash of the
# password), so a start registers only what accounts.txt changed: each ejabberdctl command
# costs a second, and one import makes any number of accounts.
make_accounts() {
  local stamp=$server/spool/accounts.registered user password line wanted="" users="" stale=()
  while read -r user password; do
    line="$user $(printf '%s' "AIR_$password" | sha256sum | cut -c1-64)"
    wanted+="$line"$'\n'
    grep -qxF -- "$line" "$stamp" 2>/dev/null && continue
    stale+=("$user")
    users+="    <user name='$user' password='AIR_$password'/>"$'\n'
  done < <(ensure_accounts)
  if [ ${#stale[@]} -gt 0 ]; then
    local registered import=$server/spool/accounts-import.xml
    registered=$(ctl registered_users "$base_domain" </dev/null)
    # The import refuses accounts that exist: an old password goes with its account.
    for user in "${stale[@]}"; do
      if grep -qxF -- "$user" <<<"$registered"; then
        ctl unregister "$user" "$base_domain" </dev/null >/dev/null
      fi
    done
    (umask 077 && printf "<?xml version='1.0' encoding='UTF-8'?>\n<server-data xmlns='urn:xmpp:pie:0'>\n  <host jid='%s'>\n%s  </host>\n</server-data>\n" \
      "$base_domain" "$users" >"$import")
    import_spool_file "$import" "registering the accounts"
  fi
  printf '%s' "$wanted" | as_run_user tee "$stamp" >/dev/null
}

# Imports a file of the server's spool that the caller's umask kept private, then removes it:
# it may hold passwords.
import_spool_file() {
  local file=$1 what=$2
  chown "$run_user:" "$file"
  if ! ctl import_piefxis "$file" </dev/null >/dev/null; then
    rm -f "$file"
    log "$what failed; see $logfile"
    exit 1
  fi
  rm -f "$file"
}

# Imports a server-data file (XEP-0227) into the running server: rosters and the like of the
# test accounts, any number in one command. A user without a password keeps the account's.
import_file() {
  local given=$1
  need_tools
  choose_server_dir
  if [ ! -r "$given" ]; then
    log "cannot read $given"
    exit 2
  fi
  if ! running_pid >/dev/null; then
    log "not running: start it before an import"
    exit 1
  fi
  local copy=$server/spool/import-$$.xml
  (umask 077 && cp -- "$given" "$copy")
  import_spool_file "$copy" "importing $given"
}

start() {
  need_tools
  choose_server_dir
  make_certificates
  if pid=$(running_pid); then
    write_config
    if cmp -s "$server/ejabberd.yml" "$server/ejabberd.yml.started"; then
      make_accounts
      log "running (pid $pid)"
      return 0
    fi
    log "running (pid $pid) with another configuration; restarting"
    stop
  fi
  rm -f "$pidfile"
  check_ports_free "$tls_port" "$starttls_port" "$dist_port"
  write_config
  cp "$server/ejabberd.yml" "$server/ejabberd.yml.started"
  ctl start >>"$server/logs/ejabberdctl.out" 2>&1 || true
  if wait_started 300; then
    make_accounts
    return 0
  fi
  log "ejabberd did not start; last lines of $logfile:"
  tail -n 20 "$logfile" >&2 2>/dev/null || true
  tail -n 20 "$server/logs/ejabberdctl.out" >&2 2>/dev/null || true
  exit 1
}

case "$command" in
  start) start ;;
  stop) choose_server_dir; stop ;;
  kill) choose_server_dir; kill_now ;;
  restart) choose_server_dir; stop; start ;;
  status) choose_server_dir; status ;;
  import) import_file "${2:?usage: $0 import file [data-dir]}" ;;
  accounts)
    need_tools
    choose_server_dir
    # Registering needs the server; a stopped one registers the accounts when it starts.
    if running_pid >/dev/null; then make_accounts; else ensure_accounts >/dev/null; fi
    cat "$accounts"
    ;;
  *)
    echo "usage: $0 start|stop|kill|restart|status|accounts [data-dir] | import file [data-dir]" >&2
    exit 2
    ;;
esac
