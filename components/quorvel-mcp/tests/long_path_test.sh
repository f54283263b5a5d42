#!/usr/bin/env bash
# The real agent and quorvel-mcp with a data directory too deep for a socket path and no
# XDG_RUNTIME_DIR: both use the same short folder in the home folder, never one in the shared
# temporary folder, and an unsafe folder there ends the agent with an error (status 1, said on
# stderr and in the log), never an abort and never as if another agent held it.
#   long_path_test.sh <quorvel-mcp> <quorvel-agent> <work folder>
set -uo pipefail
mcp="$1"; agent="$2"; work="$3"
fail() { echo "FAIL: $*" >&2; [[ -n "${log:-}" && -f "$log" ]] && cat "$log" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
# A temporary folder of its own, so the per-user folder in it is this test's alone.
tmp=$(mktemp -d /tmp/qv-long.XXXXXX) || fail "mktemp"
data="$tmp/$(printf 'd%.0s' {1..100})/$(printf 'e%.0s' {1..100})/data"
(( ${#data} >= 200 )) || fail "the data directory is only ${#data} bytes"
unset XDG_RUNTIME_DIR
mkdir -p "$tmp/home" "$tmp/shared"
export HOME="$tmp/home" TMPDIR="$tmp/shared" QUORVEL_DATA_DIR="$data" QUORVEL_LOG="quorvel_agent=debug"
folder="$HOME/.quorvel"

pid=""
cleanup() { [[ -n "$pid" ]] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; rm -rf "$tmp"; }
trap cleanup EXIT

"$agent" >"$work/agent.out" 2>&1 &
pid=$!
log=""
for _ in $(seq 1 300); do
  log=$(ls "$data/logs"/agent.log.* 2>/dev/null | head -n1)
  [[ -n "$log" ]] && grep -q "listening" "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "listening" "$log" 2>/dev/null || fail "the agent did not start listening: $(cat "$work/agent.out")"
[[ -S "$folder/agent.sock" ]] || fail "no socket at $folder/agent.sock"
[[ "$(stat -c %a "$folder")" == 700 ]] || fail "folder mode $(stat -c %a "$folder")"
[[ ! -e "$data/run" ]] || fail "an endpoint folder in the data directory"
[[ -z "$(ls -A "$TMPDIR")" ]] || fail "something in the shared temporary folder: $(ls -A "$TMPDIR")"

# quorvel-mcp derives the same path: its tool call reaches the agent.
call() {
  printf '{"id":1,"method":"tools/call","params":{"name":"quorvel_status"}}\n' \
    | "$mcp" >"$work/out" 2>"$work/err"
}
call || fail "quorvel-mcp: status $?, $(cat "$work/err")"
grep -q '"id":1' "$work/out" || fail "no reply: $(cat "$work/out")"
grep -q "not running" "$work/out" && fail "quorvel-mcp found no agent: $(cat "$work/err")"
[[ ! -s "$work/err" ]] || fail "quorvel-mcp complained: $(cat "$work/err")"

kill "$pid"; wait "$pid" 2>/dev/null; pid=""

# A link in place of the folder is refused: an error, said on stderr and in the log.
rm -rf "$folder"; mkdir "$tmp/elsewhere"; ln -s "$tmp/elsewhere" "$folder"
"$agent" >"$work/agent2.out" 2>&1
status=$?
[[ $status -eq 1 ]] || fail "with a linked folder the agent exited $status: $(cat "$work/agent2.out")"
why="endpoint folder $folder: is a symbolic link; refusing to use it"
grep -qx "Error: $why" "$work/agent2.out" || fail "stderr: $(cat "$work/agent2.out")"
grep -q "ERROR quorvel_agent: the agent could not start error=\"$why\"" "$log" || fail "no error line"
grep -q "another agent already holds the endpoint" "$log" && fail "taken for a second agent"
[[ -z "$(ls -A "$tmp/elsewhere")" ]] || fail "the agent wrote through the link"
call
grep -q "not running" "$work/out" || fail "quorvel-mcp found an agent: $(cat "$work/out")"
grep -q "^quorvel-mcp: no agent: connect $folder/agent.sock: " "$work/err" || fail "mcp: $(cat "$work/err")"

# A folder another user made first is the same error, naming that user.
if [[ $(id -u) -eq 0 ]]; then
  rm -f "$folder"; mkdir "$folder"; chown 65534:65534 "$folder"
  "$agent" >"$work/agent3.out" 2>&1
  status=$?
  [[ $status -eq 1 ]] || fail "with a foreign folder the agent exited $status: $(cat "$work/agent3.out")"
  grep -qx "Error: endpoint folder $folder: belongs to another user (uid 65534); refusing to use it" \
    "$work/agent3.out" || fail "stderr: $(cat "$work/agent3.out")"
fi

rm -rf "$work"
echo "long data directory test passed"
