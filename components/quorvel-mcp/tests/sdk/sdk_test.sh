#!/usr/bin/env bash
# The official MCP TypeScript SDK drives quorvel-mcp against a real quorvel-agent.
#   sdk_test.sh <quorvel-mcp> <quorvel-agent> <work folder> <agent client>
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mcp="$1"; agent="$2"; work="$3"; agent_client="$4"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v node >/dev/null || fail "node not found"

# The SDK, as pinned by the lock file, installed once per build folder.
mkdir -p "$work"
deps="$work/deps"
if ! cmp -s "$here/package-lock.json" "$deps/package-lock.json" || [[ ! -d "$deps/node_modules" ]]; then
  rm -rf "$deps"; mkdir -p "$deps"
  cp "$here/package.json" "$here/package-lock.json" "$deps/"
  (cd "$deps" && npm ci --no-audit --no-fund --loglevel=error) || fail "npm ci"
fi
cp "$here/client.mjs" "$deps/"

run="$work/run"
rm -rf "$run"; mkdir -p "$run/data"
# A short socket folder of its own, whatever the depth of the build folder.
runtime=$(mktemp -d /tmp/qv-sdk.XXXXXX) || fail "mktemp"
export XDG_RUNTIME_DIR="$runtime" QUORVEL_DATA_DIR="$run/data"
socket="$XDG_RUNTIME_DIR/quorvel/agent.sock"

"$agent" >"$run/agent.out" 2>&1 &
agent_pid=$!
trap 'kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null; rm -rf "$runtime"' EXIT
# Until the agent listens, or has ended (then only the no-agent path can be checked).
until grep -qs "listening" "$run/data/logs"/agent.log.* || ! kill -0 "$agent_pid" 2>/dev/null; do
  sleep 0.1
done

# Assistant access on, so the tool call gets a real answer.
if [[ -S "$socket" ]]; then
  switched="$("$agent_client" request '{"jsonrpc":"2.0","id":1,"method":"assistant.setEnabled","params":{"enabled":true}}')"
  [[ "$switched" == *'"enabled":true'* ]] || fail "assistant.setEnabled: $switched"
fi
out="$(node "$deps/client.mjs" "$mcp" 2>"$run/mcp.err")" || fail "client: $out $(cat "$run/mcp.err")"
echo "$out"
absent='{"isError":true,"text":"Quorvel is not running on this computer. Ask the user to start quorvel-agent (it starts tracking again when it runs), then try again."}'
if [[ -S "$socket" ]]; then
  # The agent's own answer: not signed in, no timer.
  [[ "$out" == '{"isError":false,"text":"{\"recording\":\"signedOut\",\"timer\":null,'* ]] \
    || fail "tool result: $out"
  echo "sdk client test passed"
  exit 0
fi
[[ "$out" == "$absent" ]] || fail "tool result without an agent: $out"
echo "SKIP: the agent did not open $socket; only the no-agent path was checked ($(cat "$run/agent.out"))"
exit 77
