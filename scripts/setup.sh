#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the benchmarks need, and
# the browser test's npm packages (tests/browser, from its lock file; no browser is downloaded:
# the test drives Debian's Chromium). Idempotent: what is present is not fetched again. Runs as
# root without prompts.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++-multilib
  libssl-dev openssl ca-certificates
  libexpat1-dev rapidjson-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  libstrophe-dev libgloox-dev python3-slixmpp
  prosody lua-sec
  ejabberd
  clang-format curl python3
  ccache
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# node and npm by command: a machine may carry another build of Node.js that brings its own npm
# and conflicts with Debian's package of it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}) and not root; install them or run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The packaged chat servers start a system instance when they install; ours run from the
  # build tree instead. A policy-rc.d that denies every start keeps them down meanwhile.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Put here by scripts/setup.sh while it installs packages.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now prosody ejabberd >/dev/null 2>&1 || true
  fi
  if [ -x /etc/init.d/prosody ]; then /etc/init.d/prosody stop >/dev/null 2>&1 || true; fi
  # Only when the system's ejabberd runs after all: asking it otherwise would start epmd, which
  # listens on every address.
  if pgrep -u ejabberd -f -- '-sname ejabberd@localhost' >/dev/null 2>&1; then
    /etc/init.d/ejabberd stop >/dev/null 2>&1 || true
    epmd -kill >/dev/null 2>&1 || true
  fi
fi

# playwright-core for the browser test, exactly as locked; again only when the lock changed.
browser_tests=$(cd "$(dirname "$0")/.." && pwd)/tests/browser
stamp=$browser_tests/node_modules/.arx-lock.sha256
lock_sum=$(sha256sum "$browser_tests/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$browser_tests" &&
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$lock_sum" >"$stamp"
fi
