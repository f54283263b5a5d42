#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground. Once the agent
# listens, it prints where its data directory, database, logs, endpoint and quorvel-mcp are; an
# agent that ends before that prints none of them, and its exit status is this script's.
#   scripts/run.sh [-j N]    N parallel compiles (default CMAKE_BUILD_PARALLEL_LEVEL, else every core)
# A trial beside an agent that already runs needs a data directory and an endpoint of its own:
#   env -u XDG_RUNTIME_DIR QUORVEL_DATA_DIR=/tmp/qv scripts/run.sh
# (with XDG_RUNTIME_DIR set, both agents would use the endpoint in it, and the trial agent ends
# with an error naming both data directories).
set -euo pipefail
# The agent starts where this was started, with QUORVEL_DATA_DIR as given: a relative data
# directory lies there, and what the agent refuses (a blank one) it refuses itself.
started_in=$PWD
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
source scripts/jobs.sh
parse_jobs "$@"

# In a clone of another user's, CMake would end in a screen of permission errors.
for folder in "$repo" "$repo/build" "$repo/build/linux-release"; do
  if [[ -e "$folder" && ! -w "$folder" ]]; then
    echo "run: $(id -un) cannot write to $folder, which belongs to $(stat -c %U "$folder");" \
      "run this as that user, or clone the repository into a folder of your own and run it there" >&2
    exit 1
  fi
done

scripts/setup.sh linux
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "$jobs" --target quorvel-agent quorvel-mcp

# The agent takes this process over, so it gets Ctrl-C and its exit status is ours.
cd "$started_in"
exec "$repo/build/linux-release/bin/quorvel-agent"
