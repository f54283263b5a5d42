#!/usr/bin/env bash
# The assistant configuration the agent hands out works as given: a host that starts quorvel-mcp
# with nothing but the configuration's command and environment (configJson), or that runs the
# ready-made command line (claudeCodeCommand), reaches this agent from any folder. Paths hold
# spaces and quotes; the agent runs once with XDG_RUNTIME_DIR and once without, on a relative
# data folder too deep for a socket path. That trial's configuration, in hosts that pass on their
# own environment with the XDG_RUNTIME_DIR of the first agent, still running, reaches the trial
# and never the other agent.
#   assistant_config_test.sh <quorvel-mcp> <quorvel-agent> <agent client> <work folder>
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/testing/agent.sh"
mcp="$1"; agent="$2"; client="$3"; work="$4"
fail() { echo "FAIL: $*" >&2; [[ -n "${log:-}" && -f "$log" ]] && tail -n 20 "$log" >&2; exit 1; }
command -v python3 >/dev/null || fail "python3 not found (scripts/setup.sh installs it)"

rm -rf "$work"; mkdir -p "$work"
tmp=$(mktemp -d "/tmp/qv cfg.XXXXXX") || fail "mktemp"
pid=""; real_pid=""
cleanup() {
  local p
  for p in $pid $real_pid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A stand-in for the assistant's command-line host: "mcp add quorvel [-e NAME=value]... --
# program" starts the program at once with its own environment and those variables.
mkdir "$tmp/bin"
cat >"$tmp/bin/claude" <<'EOF'
#!/usr/bin/env bash
[[ "$1 $2 $3" == "mcp add quorvel" ]] || { echo "claude: $*" >&2; exit 2; }
shift 3
vars=()
while [[ "$1" == -e ]]; do vars+=("$2"); shift 2; done
[[ "$1" == -- ]] || { echo "claude: no -- before the program: $*" >&2; exit 2; }
shift
exec env "${vars[@]}" "$@"
EOF
chmod +x "$tmp/bin/claude"

start() {  # start <folder to start in> <data folder as given>
  (cd "$1" && QUORVEL_DATA_DIR="$2" exec "$agent") >"$work/agent.out" 2>&1 &
  pid=$!
  data=$(cd "$1" && realpath -m "$2")
  wait_listening "$pid" "$data" "$work/agent.out"
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""; }

ask() {  # ask <request>: the agent on $data, found through this shell's environment
  QUORVEL_DATA_DIR="$data" "$client" request "$1" >"$work/answer" || fail "$1: $(cat "$work/answer")"
}

# A project named $project, so that an answer shows whose store it came from, and access on; the
# configuration of the answer into files: the command, NAME=value entries and the command line.
configure() {
  ask '{"jsonrpc":"2.0","id":1,"method":"projects.create","params":{"name":"'"$project"'"}}'
  ask '{"jsonrpc":"2.0","id":1,"method":"assistant.setEnabled","params":{"enabled":true}}'
  python3 - "$work" <<'EOF' || fail "the answer: $(cat "$work/answer")"
import json, sys
work = sys.argv[1]
answer = json.loads(open(work + "/answer").read())["result"]
server = json.loads(answer["configJson"])["mcpServers"]["quorvel"]
open(work + "/command", "w").write(server["command"])
open(work + "/env", "w").write("".join(k + "=" + v + "\0" for k, v in server.get("env", {}).items()))
open(work + "/claude", "w").write(answer["claudeCodeCommand"])
EOF
}

request='{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}'
reaches() {  # reaches <how> <reply>: answered from the store that holds $project
  [[ "$2" == *'"id":7'* && "$2" == *'"isError":false'* && "$2" == *"$project"* ]] \
    || fail "$how: the host did not reach the agent: [$2] $(cat "$work/err")"
}
hosts() {  # hosts <case> [NAME=value of the host's own environment]...
  local vars reply how="$1"
  shift
  mapfile -d '' vars <"$work/env"
  reply=$(cd / && printf '%s\n' "$request" |
    env -i "$@" "${vars[@]}" "$(cat "$work/command")" 2>"$work/err")
  reaches "$how, configJson" "$reply"
  reply=$(cd / && printf '%s\n' "$request" |
    env -i PATH="$tmp/bin:/usr/bin:/bin" "$@" bash -c "$(cat "$work/claude")" 2>"$work/err")
  reaches "$how, claudeCodeCommand" "$reply"
}

# 1. With XDG_RUNTIME_DIR.
mkdir -p "$tmp/run time"
export XDG_RUNTIME_DIR="$tmp/run time"
project="Session project"
start "$tmp" "it's data"
configure
hosts "with XDG_RUNTIME_DIR"
# It goes on running: the user's own agent beside the trial below.
real_pid=$pid; real_data=$data; pid=""

# 2. Without: the endpoint follows the data folder, here one too deep for a socket, so it lies in
# the home folder.
unset XDG_RUNTIME_DIR
mkdir -p "$tmp/home"
export HOME="$tmp/home"
deep="it's data/$(printf 'd%.0s' {1..60})/$(printf 'e%.0s' {1..60})"
project="Deep project"
start "$tmp" "$deep"
[[ -n "$(ls "$HOME/.quorvel" 2>/dev/null)" ]] || fail "no endpoint in the home folder"
configure
hosts "without XDG_RUNTIME_DIR"

# 3. The same configuration in hosts that pass on their own environment, that of a session whose
# XDG_RUNTIME_DIR leads to the agent of case 1.
hosts "in the session of another agent" HOME="$HOME" XDG_RUNTIME_DIR="$tmp/run time"
stop

# That agent logged its own two calls of case 1 and nothing else.
pid=$real_pid; real_pid=""; data=$real_data
XDG_RUNTIME_DIR="$tmp/run time" ask '{"jsonrpc":"2.0","id":1,"method":"assistant.log"}'
calls=$(grep -o '"tool":"list_projects"' "$work/answer" | wc -l)
((calls == 2)) || fail "the agent of case 1 logged $calls calls: $(cat "$work/answer")"
stop

rm -rf "$work"
echo "assistant configuration test passed"
