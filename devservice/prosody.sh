#!/usr/bin/env bash
# Development chat service: a Prosody on loopback for tests and the development host.
#
#   devservice/prosody.sh start|stop|kill|restart|status|accounts [data-dir]
#   devservice/prosody.sh token <id> [data-dir]
#   devservice/prosody.sh expire-token <id> [data-dir]
#   devservice/prosody.sh gas-token <id> <json>|'' [data-dir]
#   devservice/prosody.sh account-state <id> ok|disabled|not-initialized [data-dir]
#   devservice/prosody.sh reset-social <id> [data-dir]
#
# kill ends the server at once with SIGKILL: its connections drop without a closing word, as
# when a server crashes or the network goes away.
#
# Everything lives under the data folder (argument, else $ARX_DEVSERVICE_DIR, else
# build/devservice): the configuration, a local test authority and the server certificate it
# issues, Prosody's data, log and pid file, and accounts.txt with the test accounts
# ("sum<id> <password>" per line). Every command is idempotent and needs no set-up by hand.
#
# The service logs in as the game client's service does (modules in devservice/modules):
# - PLAIN takes "AIR_" followed by the password of accounts.txt; the bare password is refused.
# - "X-Orvo-OSA" takes an access token (the auth text is its Base64). tokens.txt (mode 600)
#   holds the valid ones, "sum<id> <token>", one per account made at start. `token <id>`
#   issues another and prints it; `expire-token <id>` moves the account's tokens to
#   expired-tokens.txt, after which they fail with token-expired; unknown tokens fail with
#   not-authorized.
# - `gas-token <id> <json>` gives the account a gas token (gas-tokens/sum<id>.json, mode 600;
#   '' removes it): a PLAIN password that is JSON of the same value is then accepted.
# - `account-state <id> disabled|not-initialized` makes the account's logins fail with
#   account-disabled or account-not-initialized (with a text child), `ok` ends that;
#   account-states.txt holds the states and every start resets them to ok.
# - The session establishment result carries the display name of names.txt
#   ("sum<id> <name>") as summoner_name.
# - Activity reports (jabber:iq:orvolabs:session) are answered from the own bare address and
#   recorded in activity.log ("sum<id> active|inactive").
# - Answers to a client's IQ requests come from the request's 'to' as written.
# - Friends (jabber:iq:orvolabs:roster, mod_arx_roster): requests by display name of
#   names.txt, accepting, declining, withdrawing and removing from either side, notes, groups
#   and group priorities, each change pushed to the players' resources from their own bare
#   address. Friends are mutually subscribed to each other's presence. Blocked players
#   (privacy list "ARX", mod_arx_privacy): their messages and presences never reach the
#   blocker. Both are kept in Prosody's storage under the data folder, so they outlive
#   restarts; probe_social.py prints an account's friends and blocked players.
#   `reset-social <id>` forgets the account's friends, requests, groups and blocked players
#   (its side only; reset both sides of a friendship). Use it while the account is offline:
#   the server keeps the roster of a connected account in memory.
# - Conversations (mod_arx_stamp, mod_arx_carbons, mod_arx_archive): every message a player
#   gets carries the service's 'stamp' ("2024-05-01 12:34:56.789", UTC; one sender's stamps
#   never repeat, a client's own is replaced); every session gets carbons of its account's
#   one-to-one messages from the account's bare address; one-to-one messages are archived for
#   both players (jabber:iq:orvolabs:archive history and clearing, :list recent conversations,
#   :read acknowledgements kept as the highest read time and pushed to the player's other
#   resources). The archive is a log per player and peer under data/<host>/arx_conversations,
#   so it outlives restarts; probe_conversations.py prints an account's conversations.
# - Rooms (mod_arx_rooms on the room domains, mod_arx_room_codes): created on join, real
#   addresses visible to every occupant, no history on join, the join password read where
#   the game client puts it, invitations in the client's form, errors with numeric codes.
# The server reads these files at every login, so the commands act without a restart. <id>
# is the number (1001) or the user name (sum1001).
#
# Ports (loopback only): ARX_DEVSERVICE_TLS_PORT (TLS from the first byte) and
# ARX_DEVSERVICE_STARTTLS_PORT (STARTTLS). By default both are derived from the data folder, so
# services of several build trees can run side by side. service.env in the data folder records
# ports, domain and file names for clients. ARX_DEVSERVICE_ACCOUNTS sets how many test accounts
# exist (default 24, ids 1001 upwards).
#
# Beyond the chat: stream management with resumption (mod_smacks; a dropped client's session
# waits ARX_DEVSERVICE_RESUME_WINDOW seconds, default 30, for a resume), pings (mod_ping) and
# client state indication (mod_csi_simple). service.env records the window and whether stream
# management runs (ARX_DEVSERVICE_RESUME_WINDOW, ARX_DEVSERVICE_STREAM_MANAGEMENT=on|off).
#
# ARX_DEVSERVICE_ARCHIVE_LIMIT (default 10000) is how many messages a conversation's archive
# keeps before it drops its oldest quarter; a long soak that must look messages up afterwards
# raises it for its own data folder.
#
# ARX_DEVSERVICE_STANZA_LIMIT (default 262144, Prosody's own) is the most bytes a client's
# stanza may take; past it the server ends the client's stream (policy-violation).
#
# ARX_DEVSERVICE_LEAVE_OUT names modules (blank-separated, e.g. "arx_archive", or "smacks" for
# a server without stream management) that the configuration written by start and restart
# leaves out, so that a benchmark can weigh what one of them costs or a test can meet a server
# without one. start restarts a running server whose configuration differs from the one it
# writes; use a data folder of its own, for the tests expect every module.
#
# ARX_DEVSERVICE_STANDARD=1 makes the server a standard Prosody instead, as Debian ships it: none
# of our modules (so none of the above that they do: the password of an account is registered
# as "AIR_" followed by its password of accounts.txt, which is what a client puts on the wire
# anyway; no tokens, display names, account states or the service's own roster, archive and
# rooms), but Prosody's own carbons, offline storage, message archive (mod_mam, XEP-0313, with
# its stanza-ids), blocking (mod_blocklist, XEP-0191) and multi-user chat with its own defaults
# on the room domains; stream management, pings and client state indication as above.
# service.env then says ARX_DEVSERVICE_KIND=prosody-standard, and later commands on the data
# folder keep the kind it was started as unless ARX_DEVSERVICE_STANDARD says otherwise. Use a
# data folder of its own.
set -euo pipefail

service=devservice
# shellcheck source=devservice/common.sh
source "$(dirname "$0")/common.sh"
command=${1:-status}
# Account commands take their arguments before the data folder.
case "$command" in
  token | expire-token | reset-social) data_arg=${3:-} ;;
  gas-token | account-state) data_arg=${4:-} ;;
  *) data_arg=${2:-} ;;
esac
data=$(devservice_data_dir "$data_arg" "${ARX_DEVSERVICE_DIR:-$root/build/devservice}")

port_base=$(devservice_port_base "$data" 20000 4000 2)
tls_port=${ARX_DEVSERVICE_TLS_PORT:-$((port_base + 1))}
starttls_port=${ARX_DEVSERVICE_STARTTLS_PORT:-$port_base}
port_variables="ARX_DEVSERVICE_TLS_PORT and ARX_DEVSERVICE_STARTTLS_PORT"
resume_window=${ARX_DEVSERVICE_RESUME_WINDOW:-30}
if ! [[ $resume_window =~ ^[0-9]+$ ]]; then
  log "ARX_DEVSERVICE_RESUME_WINDOW must be a number of seconds: $resume_window"
  exit 2
fi
# The most a client's stanza may take (Prosody's own default when unset, 256 KiB): a second
# service with a smaller one shows what the client does when the server ends its stream for a
# stanza it sent.
stanza_limit=${ARX_DEVSERVICE_STANZA_LIMIT:-262144}
if ! [[ $stanza_limit =~ ^[1-9][0-9]*$ ]]; then
  log "ARX_DEVSERVICE_STANZA_LIMIT must be a positive number of bytes: $stanza_limit"
  exit 2
fi
archive_limit=${ARX_DEVSERVICE_ARCHIVE_LIMIT:-10000}
if ! [[ $archive_limit =~ ^[1-9][0-9]*$ ]]; then
  log "ARX_DEVSERVICE_ARCHIVE_LIMIT must be a positive number of messages: $archive_limit"
  exit 2
fi

# A data folder keeps the kind of server it was started as, so that a later restart (a test's)
# brings the same one back.
recorded_standard=$(sed -n 's/^ARX_DEVSERVICE_STANDARD=//p' "$data/service.env" 2>/dev/null || true)
standard=${ARX_DEVSERVICE_STANDARD:-${recorded_standard:-0}}
if ! [[ $standard =~ ^[01]$ ]]; then
  log "ARX_DEVSERVICE_STANDARD must be 0 or 1: $standard"
  exit 2
fi

config=$data/prosody.cfg.lua
# The configuration the running server started with.
started_config=$data/prosody.cfg.lua.started
pidfile=$data/prosody.pid
logfile=$data/prosody.log
certs=$data/certs
accounts=$data/accounts.txt
names=$data/names.txt
tokens=$data/tokens.txt
expired_tokens=$data/expired-tokens.txt
account_states=$data/account-states.txt
gas_tokens=$data/gas-tokens
activity=$data/activity.log

# Display names handed out in order; accounts beyond the list get "Player<id>".
display_names=(Ravenholt MiraSol Tindervale QuietStorm Brambleking Oakenshade Lumen Skarrow
  Quillfeather Ashbourne Vesperine Corrowind Halvard Sunmere Nightjar Emberlyn Wrenfield
  Dunmoor Kestrelle Orrin)

need_tools() {
  if ! command -v prosody >/dev/null || ! command -v prosodyctl >/dev/null ||
     ! command -v openssl >/dev/null; then
    log "prosody, prosodyctl or openssl missing: run scripts/setup.sh"
    exit 1
  fi
}

# The server's modules, less those named in ARX_DEVSERVICE_LEAVE_OUT.
modules_enabled() {
  local modules=(roster saslauth tls disco private vcard_legacy
    blocklist ping time version uptime dialback smacks csi_simple posix)
  if [ "$standard" = 1 ]; then
    modules+=(carbons mam)
  else
    modules+=(arx_session arx_iq_replies arx_roster arx_privacy
      arx_stamp arx_carbons arx_archive arx_room_codes)
  fi
  local module list=""
  for module in "${modules[@]}"; do
    left_out "$module" && continue
    list+="\"$module\"; "
  done
  echo "$list"
}

write_config() {
  local components="" domain
  for domain in "${room_domains[@]}"; do
    if [ "$standard" = 1 ]; then
      # Prosody's own rooms as shipped (locked until configured, real addresses hidden, some
      # history on join), made by anyone, neither listed nor kept.
      components+="Component \"$domain\" \"muc\"
    modules_enabled = { \"muc_mam\" }
    restrict_room_creation = false
    muc_room_default_public = false
    muc_room_default_persistent = false

"
    else
      components+="Component \"$domain\" \"muc\"
    modules_enabled = { \"muc_mam\"; \"arx_rooms\" }
    restrict_room_creation = false
    muc_room_default_public_jids = true
    muc_room_default_history_length = 0
    muc_room_default_public = false
    muc_room_default_persistent = false
    muc_room_locking = false

"
    fi
  done
  local service_settings
  if [ "$standard" = 1 ]; then
    service_settings=$(cat <<SETTINGS
-- A standard server: Prosody's own carbons, offline storage, blocking and message archive
-- (mod_mam keeps every one-to-one message a week), accounts with their passwords hashed.
-- Nothing limits a client's rate (no "limits"), as for the service.
modules_enabled = { $(modules_enabled)}
modules_disabled = { "s2s" }
authentication = "internal_hashed"
SETTINGS
)
  else
    service_settings=$(cat <<SETTINGS
plugin_paths = { "$root/devservice/modules" }
arx_data_dir = "$data"
-- Carbons, stamps and the conversation archive are the service's own (arx_carbons, arx_stamp,
-- arx_archive): the client reads them in forms of its own and never asks for them, and its
-- history is not message archive management, whose second copy of every message would only
-- double the writes. Nothing limits a client's rate (no "limits"): the game's own clients
-- may send thousands of messages a second.
modules_enabled = { $(modules_enabled)}
modules_disabled = { "s2s"; "offline" }
authentication = "arx"
-- How many messages a conversation's archive keeps (arx_archive).
arx_archive_max_per_conversation = $archive_limit
-- Room history (muc_mam on the room components).
archive_expires_after = "1d"
SETTINGS
)
  fi
  mkdir -p "$data/data"
  chmod 700 "$data/data"
  cat >"$config.new" <<CONFIG
-- Generated by devservice/prosody.sh; edits are overwritten.
-- Modules left out (ARX_DEVSERVICE_LEAVE_OUT): ${ARX_DEVSERVICE_LEAVE_OUT:-none}
run_as_root = true
pidfile = "$pidfile"
data_path = "$data/data"
log = { { levels = { min = "info" }, to = "file", filename = "$logfile" } }
use_libevent = false

interfaces = { "127.0.0.1" }
local_interfaces = { "127.0.0.1" }
c2s_ports = { $starttls_port }
c2s_direct_tls_ports = { $tls_port }
s2s_ports = { }
component_ports = { }
http_ports = { }
https_ports = { }

admins = { }
$service_settings
-- Prosody's own collector starts a cycle whenever the heap has grown by 5%, which keeps a
-- small server's memory low at the price of CPU that grows with the heap: at thousands of
-- messages a second it took about half of the service's time. A cycle per doubling costs a
-- message half as much.
gc = { mode = "incremental"; threshold = 200; speed = 200 }
-- A client whose link dropped may resume its session this long (XEP-0198); its friends see
-- it online meanwhile. The server asks for an acknowledgement once more than 5 of its stanzas
-- wait for one, not after each, which would double the packets of a quiet chat.
smacks_hibernation_time = $resume_window
smacks_max_unacked_stanzas = 5
allow_registration = false
c2s_stanza_size_limit = $stanza_limit
c2s_require_encryption = true
s2s_require_encryption = true
storage = "internal"

certificates = "$certs"
ssl = { certificate = "$certs/server.pem"; key = "$certs/server.key" }
c2s_direct_tls_ssl = { certificate = "$certs/server.pem"; key = "$certs/server.key" }

VirtualHost "$base_domain"
  ssl = { certificate = "$certs/server.pem"; key = "$certs/server.key" }

-- Lets clients that connect to "localhost" find the certificate by server name.
VirtualHost "localhost"
  ssl = { certificate = "$certs/server.pem"; key = "$certs/server.key" }

$components
CONFIG
  mv "$config.new" "$config"
  local stream_management=on
  left_out smacks && stream_management=off
  if [ "$standard" = 1 ]; then
    write_service_env prosody-standard \
      "ARX_DEVSERVICE_STREAM_MANAGEMENT=$stream_management" \
      "ARX_DEVSERVICE_RESUME_WINDOW=$resume_window" \
      "ARX_DEVSERVICE_SCRIPT=$root/devservice/prosody.sh" \
      "ARX_DEVSERVICE_STANDARD=1"
    return
  fi
  write_service_env prosody \
    "ARX_DEVSERVICE_STREAM_MANAGEMENT=$stream_management" \
    "ARX_DEVSERVICE_RESUME_WINDOW=$resume_window" \
    "ARX_DEVSERVICE_STANZA_LIMIT=$stanza_limit" \
    "ARX_DEVSERVICE_NAMES_FILE=$names" \
    "ARX_DEVSERVICE_TOKENS_FILE=$tokens" \
    "ARX_DEVSERVICE_ACTIVITY_FILE=$activity" \
    "ARX_DEVSERVICE_SCRIPT=$root/devservice/prosody.sh"
}

running_pid() {
  [ -s "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  # Only a Prosody started with this configuration counts.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$config" || return 1
  echo "$pid"
}

ctl() { prosodyctl --config "$config" "$@"; }

make_accounts() {
  local user password prefix=""
  # Without our login module the server checks the password as the client puts it on the wire.
  [ "$standard" = 1 ] && prefix=AIR_
  # register replaces the password, so the file and the server always agree.
  ensure_accounts | while read -r user password; do
    ctl register "$user" "$base_domain" "$prefix$password" </dev/null >/dev/null
  done
  # Names and tokens are our login module's.
  [ "$standard" = 1 ] || make_account_data
}

# Names and tokens of the accounts; files that hold secrets are readable by the owner only.
make_account_data() {
  local id user index
  with_lock
  touch "$names" "$tokens" "$expired_tokens" "$account_states"
  chmod 600 "$tokens" "$expired_tokens"
  mkdir -p "$gas_tokens"
  chmod 700 "$gas_tokens"
  for ((id = first_account; id < first_account + account_count; id++)); do
    user=sum$id
    index=$((id - first_account))
    if ! awk -v u="$user" '$1 == u { found = 1 } END { exit !found }' "$names"; then
      if ((index < ${#display_names[@]})); then
        echo "$user ${display_names[$index]}" >>"$names"
      else
        echo "$user Player$id" >>"$names"
      fi
    fi
    if ! awk -v u="$user" '$1 == u { found = 1 } END { exit !found }' "$tokens"; then
      echo "$user $(new_token)" >>"$tokens"
    fi
  done
  unlock
}

# Commands that change account data may run while the server reads it: each change is made
# under a lock and lands by rename, so the server never sees half a file.
with_lock() {
  exec 9>"$data/.account-data.lock"
  flock 9
}

unlock() { exec 9>&-; }

new_token() { openssl rand -hex 24; }

# Writes "file" anew from stdin, keeping its mode.
replace_file() {
  local file=$1
  umask 077
  cat >"$file.new"
  chmod --reference="$file" "$file.new" 2>/dev/null || true
  mv "$file.new" "$file"
}

# sum<id> of an existing test account, from "<id>" or "sum<id>".
account_user() {
  local id=${1#sum}
  if ! [[ $id =~ ^[0-9]+$ ]]; then
    log "not an account id: $1"
    exit 2
  fi
  if ! awk -v u="sum$id" '$1 == u { found = 1 } END { exit !found }' "$accounts" 2>/dev/null; then
    log "no test account sum$id in $accounts (run start or accounts first)"
    exit 2
  fi
  echo "sum$id"
}

issue_token() {
  local user token
  user=$(account_user "$1")
  with_lock
  token=$(new_token)
  echo "$user $token" >>"$tokens"
  unlock
  echo "$token"
}

expire_tokens() {
  local user
  user=$(account_user "$1")
  with_lock
  awk -v u="$user" '$1 == u' "$tokens" >>"$expired_tokens"
  awk -v u="$user" '$1 != u' "$tokens" | replace_file "$tokens"
  unlock
}

set_gas_token() {
  local user file
  user=$(account_user "$1")
  file=$gas_tokens/$user.json
  with_lock
  if [ -z "$2" ]; then
    rm -f "$file"
  elif valid_json "$2"; then
    (umask 077 && printf '%s' "$2" >"$file.new" && mv "$file.new" "$file")
  else
    log "not a JSON value"
    exit 2
  fi
  unlock
}

# Checked with the JSON reader the server itself uses.
valid_json() {
  JSON_TEXT=$1 lua5.4 -e '
    package.path = "/usr/lib/prosody/?.lua;" .. package.path
    package.cpath = "/usr/lib/prosody/?.so;" .. package.cpath
    local ok, json = pcall(require, "util.json")
    if not ok then os.exit(0) end -- cannot check here; the server refuses what it cannot read
    os.exit(json.decode(os.getenv("JSON_TEXT")) ~= nil and 0 or 1)'
}

set_account_state() {
  local user
  user=$(account_user "$1")
  case "$2" in
    ok | disabled | not-initialized) ;;
    *) log "account state must be ok, disabled or not-initialized: $2"; exit 2 ;;
  esac
  with_lock
  { awk -v u="$user" '$1 != u' "$account_states"
    [ "$2" = ok ] || echo "$user $2"
  } | replace_file "$account_states"
  unlock
}

reset_social() {
  local user store host_dir
  user=$(account_user "$1")
  # The storage folder of the host: Prosody escapes '.' in names as %2e.
  host_dir="$data/data/${base_domain//./%2e}"
  with_lock
  for store in arx_roster arx_privacy roster; do
    rm -f "$host_dir/$store/$user.dat"
  done
  unlock
}

start() {
  need_tools
  make_certificates
  write_config
  make_accounts
  if pid=$(running_pid); then
    if cmp -s "$config" "$started_config"; then
      log "running (pid $pid)"
      return 0
    fi
    log "running (pid $pid) with another configuration; restarting"
    stop
  fi
  rm -f "$pidfile"
  # A fresh server starts with every account in good standing: a state left behind by an
  # interrupted test would otherwise make every later login of that account fail.
  : >"$account_states"
  check_ports_free "$tls_port" "$starttls_port"
  cp "$config" "$started_config"
  prosody --config "$config" -D >>"$data/prosody.stdout" 2>&1 9>&- || true
  wait_started 100 && return 0
  log "Prosody did not start; last lines of $logfile:"
  tail -n 20 "$logfile" >&2 2>/dev/null || true
  tail -n 20 "$data/prosody.stdout" >&2 2>/dev/null || true
  exit 1
}

case "$command" in
  start) start ;;
  stop) stop ;;
  kill) kill_now ;;
  restart) stop; start ;;
  status) status ;;
  accounts)
    need_tools
    [ -f "$config" ] || { make_certificates; write_config; }
    make_accounts
    cat "$accounts"
    ;;
  token)
    [ $# -ge 2 ] || { echo "usage: $0 token <id> [data-dir]" >&2; exit 2; }
    issue_token "$2"
    ;;
  expire-token)
    [ $# -ge 2 ] || { echo "usage: $0 expire-token <id> [data-dir]" >&2; exit 2; }
    expire_tokens "$2"
    ;;
  gas-token)
    [ $# -ge 3 ] || { echo "usage: $0 gas-token <id> <json>|'' [data-dir]" >&2; exit 2; }
    set_gas_token "$2" "$3"
    ;;
  account-state)
    [ $# -ge 3 ] || { echo "usage: $0 account-state <id> ok|disabled|not-initialized [data-dir]" >&2; exit 2; }
    set_account_state "$2" "$3"
    ;;
  reset-social)
    [ $# -ge 2 ] || { echo "usage: $0 reset-social <id> [data-dir]" >&2; exit 2; }
    reset_social "$2"
    ;;
  *)
    echo "usage: $0 start|stop|kill|restart|status|accounts [data-dir]" >&2
    echo "       $0 token|expire-token <id> [data-dir]" >&2
    echo "       $0 gas-token <id> <json>|'' [data-dir]" >&2
    echo "       $0 account-state <id> ok|disabled|not-initialized [data-dir]" >&2
    echo "       $0 reset-social <id> [data-dir]" >&2
    exit 2
    ;;
esac
