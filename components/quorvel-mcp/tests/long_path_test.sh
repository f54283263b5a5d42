#!/usr/bin/env bash
# The real agent and quorvel-mcp with a data directory too deep for a socket path and no
# XDG_RUNTIME_DIR: both use the same short folder in the home folder, never one in the shared
# temporary folder, and an unsafe folder there ends the agent with an error (status 1, said on
# stderr and in the log), never an abort and never as if another agent held it. A second deep
# data directory gets an endpoint, an agent and a store of its own.
#   long_path_test.sh <quorvel-mcp> <quorvel-agent> <work folder> <agent client>
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/testing/agent.sh"
mcp="$1"; agent="$2"; work="$3"; client="$4"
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
# The socket's name there: the first 16 hex digits of the SHA-256 of the path that did not fit.
socket_for() { echo "$folder/$(printf '%s' "$(realpath -m "$1/run/agent.sock")" | sha256sum | cut -c1-16).sock"; }
socket=$(socket_for "$data")

pid=""; pid2=""
cleanup() {
  local p
  for p in $pid $pid2; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

start() {  # start <data dir> <output file>; the pid in $started, the log in $log
  QUORVEL_DATA_DIR="$1" "$agent" >"$2" 2>&1 &
  started=$!
  wait_listening "$started" "$1" "$2"
}
start "$data" "$work/agent.out"
pid=$started
[[ -S "$socket" ]] || fail "no socket at $socket: $(ls -A "$folder")"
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

# A second deep data directory: a second agent beside the first, and each client reaches its own
# store.
data2="${data}2"
log1=$log
start "$data2" "$work/agent2.out"
pid2=$started
socket2=$(socket_for "$data2")
[[ -S "$socket2" && "$socket2" != "$socket" ]] || fail "no socket of its own at $socket2"
kill -0 "$pid" 2>/dev/null || fail "the first agent is gone"
rpc() {  # rpc <data dir> <body>
  QUORVEL_DATA_DIR="$1" "$client" request "$2" || fail "request to the agent on $1: $2"
}
for d in "$data" "$data2"; do
  rpc "$d" '{"jsonrpc":"2.0","id":1,"method":"assistant.setEnabled","params":{"enabled":true}}' >/dev/null
done
rpc "$data" '{"jsonrpc":"2.0","id":2,"method":"projects.create","params":{"name":"Only in the first"}}' >/dev/null
projects() {  # projects <data dir>: the tool's answer through quorvel-mcp
  printf '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}\n' \
    | QUORVEL_DATA_DIR="$1" "$mcp" 2>"$work/err"
}
out=$(projects "$data")
[[ "$out" == *"Only in the first"* ]] || fail "the first folder's client: $out $(cat "$work/err")"
out=$(projects "$data2")
[[ "$out" == *'"isError":false'* && "$out" != *"Only in the first"* ]] \
  || fail "the second folder's client reached another store: $out $(cat "$work/err")"
kill "$pid2"; wait "$pid2" 2>/dev/null; pid2=""
log=$log1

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
grep -q "^quorvel-mcp: no agent: connect $socket: " "$work/err" || fail "mcp: $(cat "$work/err")"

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
