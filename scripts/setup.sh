#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the benchmarks need.
# Idempotent: packages already present are not fetched again. Runs as root without prompts.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++-multilib
  libssl-dev openssl ca-certificates
  libexpat1-dev rapidjson-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  libstrophe-dev libgloox-dev
  prosody lua-sec
  clang-format curl python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}) and not root; install them or run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The packaged Prosody starts a system instance; ours runs from the build tree instead.
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now prosody >/dev/null 2>&1 || true; fi
  if [ -x /etc/init.d/prosody ]; then /etc/init.d/prosody stop >/dev/null 2>&1 || true; fi
fi
