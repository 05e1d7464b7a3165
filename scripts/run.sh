#!/usr/bin/env bash
# Builds what is needed and runs the plugin in the development host with the sample seed.
# Arguments are passed on to the host (see README); a later --seed or --port wins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh normal
if [ -x build/normal/bin/arx-devhost ]; then
  exec build/normal/bin/arx-devhost --plugin build/normal/lib/plx-be-arx-chat.so \
    --seed devhost/seed.sample.json "$@"
fi
exec build/normal/bin/arx-describe build/normal/lib/plx-be-arx-chat.so "$@"
