#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground. Once the agent
# listens, prints where its data directory, database, logs, endpoint and quorvel-mcp are; an
# agent that ends before that prints nothing here and passes its exit status on.
#   scripts/run.sh [-j N]    N parallel compiles (default CMAKE_BUILD_PARALLEL_LEVEL, else every core)
# A trial beside an agent that already runs needs a data directory and an endpoint of its own:
#   env -u XDG_RUNTIME_DIR QUORVEL_DATA_DIR=/tmp/qv scripts/run.sh
# (with XDG_RUNTIME_DIR set, both agents would use the endpoint in it, and the trial agent ends
# with an error naming both data directories).
set -euo pipefail
# A data directory given relative to where this was started, not to the repository.
if [[ -n "${QUORVEL_DATA_DIR:-}" && "$QUORVEL_DATA_DIR" != /* ]]; then
  export QUORVEL_DATA_DIR="$PWD/$QUORVEL_DATA_DIR"
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/jobs.sh
parse_jobs "$@"

scripts/setup.sh linux
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$jobs" --target quorvel-agent quorvel-mcp

data="${QUORVEL_DATA_DIR-${XDG_DATA_HOME:-$HOME/.local/share}/quorvel}"
log="$data/logs/agent.log.$(date +%F)"
# Only lines written after this start count: the day's log may hold earlier runs.
offset=$(stat -c %s "$log" 2>/dev/null || echo 0)

# The agent keeps this process (exec below), so it gets Ctrl-C and its exit status is ours;
# the watcher prints the lines when the log shows it listening, and gives up when it ends.
agent_pid=$$
(
  for _ in $(seq 1 1200); do
    kill -0 "$agent_pid" 2>/dev/null || exit 0
    line=$(tail -c "+$((offset + 1))" "$log" 2>/dev/null | grep -m1 ' listening endpoint=' || true)
    if [[ -n "$line" ]]; then
      endpoint="${line#* listening endpoint=}"
      endpoint="${endpoint#\"}"
      endpoint="${endpoint%\"}"
      echo "data directory: $data"
      echo "database:       $data/quorvel.db"
      echo "logs:           $data/logs"
      echo "endpoint:       $endpoint"
      echo "quorvel-mcp:    $PWD/build/linux-release/bin/quorvel-mcp"
      exit 0
    fi
    sleep 0.1
  done
  echo "run: the agent did not start listening within two minutes; see $log" >&2
) &
exec build/linux-release/bin/quorvel-agent
