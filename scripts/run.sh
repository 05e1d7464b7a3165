#!/usr/bin/env bash
# The demo in one step: installs what is missing, builds the programs it needs, starts the
# development chat service, lays out the demo world on it, runs the plugin in the development
# host logged in as the demo player sum1014 and the demo peer sum1015, and prints the
# console's address. Ctrl-C stops everything. See scripts/demo.py for the options; arguments
# after -- go to the demo player's host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# Only what the demo runs: the whole tree with its tests takes far longer on a fresh clone.
ARX_TARGET="arx-devhost arx_plugin arx_demo_peer" bash scripts/build.sh normal
exec python3 scripts/demo.py "$@"
