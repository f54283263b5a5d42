#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh linux
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target quorvel-agent quorvel-mcp
data="${QUORVEL_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvel}"
echo "data directory: $data"
echo "database:       $data/quorvel.db"
echo "log:            $data/logs/agent.log.$(date +%F)"
exec build/linux-release/bin/quorvel-agent
