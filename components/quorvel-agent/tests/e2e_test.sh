#!/usr/bin/env bash
# Starts the real agent with a fresh data directory and talks to it over its real endpoint.
#   e2e_test.sh <agent> <client> <work folder> [emulator...]
# Without an emulator, QUORVEL_STORE_PEEK names the program that reads the store afterwards.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/testing/agent.sh"
agent="$1"; client="$2"; work="$3"; shift 3
runner=("$@")
fail() { echo "FAIL: $*" >&2; [[ -n "${log:-}" && -f "$log" ]] && cat "$log" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
# The socket goes in a short folder of its own: under the build folder its path could be too
# long to bind, and the fallback folder is shared by every agent of this user.
runtime=$(mktemp -d /tmp/qv-e2e.XXXXXX) || fail "mktemp"
export QUORVEL_DATA_DIR="$work/data"
export XDG_RUNTIME_DIR="$runtime"
export QUORVEL_LOG="quorvel_agent=debug"

"${runner[@]}" "$agent" >"$work/out" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$runtime"; }
trap cleanup EXIT
wait_listening "$pid" "$QUORVEL_DATA_DIR" "$work/out"

call() { "${runner[@]}" "$client" "$@" | tr -d '\r'; }
expect() {  # expect <what> <pattern> <output>
  [[ "$3" == *"$2"* ]] || fail "$1: got [$3], wanted [$2]"
}

out=$(call request '{"jsonrpc":"2.0","id":1,"method":"system.version"}')
expect version '{"jsonrpc":"2.0","id":1,"result":{"builtAt":' "$out"
expect version '"version":"0.1.15"}}' "$out"
out=$(call request '{"jsonrpc":"2.0","id":2,"method":"system.health"}')
expect health '"result":{"lastHeartbeat":' "$out"
expect health '"ok":true}' "$out"
out=$(call request '{"jsonrpc":"2.0","id":3,"method":"tracking.pause"}' \
               '{"jsonrpc":"2.0","id":4,"method":"tracking.state"}' \
               '{"jsonrpc":"2.0","id":5,"method":"tracking.resume"}')
expect pause '{"jsonrpc":"2.0","id":3,"result":{"paused":true}}' "$out"
expect "back to back" '"id":4,"result":{"mode":"automatic","since":' "$out"
expect "back to back" '"state":"paused"}}' "$out"
expect resume '{"jsonrpc":"2.0","id":5,"result":{"paused":false}}' "$out"
out=$(call request '{"jsonrpc":"2.0","id":6,"method":"nope.nope"}')
expect unknown '{"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"unknown method nope.nope"}}' "$out"
out=$(call request 'this is not json' '{"jsonrpc":"2.0","id":7,"method":"tracking.mode"}')
expect "not json" '{"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"malformed request: ' "$out"
expect "after not json" '{"jsonrpc":"2.0","id":7,"result":{"mode":"automatic"}}' "$out"
out=$(call split '{"jsonrpc":"2.0","id":8,"method":"tracking.mode"}')
expect split '{"jsonrpc":"2.0","id":8,"result":{"mode":"automatic"}}' "$out"
out=$(call limit)
expect limit '{"jsonrpc":"2.0","id":9,"result":' "$out"
out=$(call oversize)
[[ "$out" == closed ]] || fail "oversize: got [$out]"
out=$(call midframe)
expect midframe dropped "$out"
out=$(call request '{"jsonrpc":"2.0","id":10,"method":"system.version"}')
expect "alive after a dropped client" '"id":10,"result"' "$out"

if [[ ${#runner[@]} -eq 0 ]]; then
  # A second agent of the same user leaves the endpoint to the first one. (Wine 8 does not keep
  # a pipe's first instance to its creator, so this runs on Linux only.)
  "$agent" >"$work/out2" 2>&1
  status=$?
  [[ $status -eq 0 ]] || fail "second agent exited $status"
  grep -q "another agent already holds the endpoint; leaving it to that one" "$log" \
    || fail "no line for the second agent"
fi

if [[ ${#runner[@]} -eq 0 ]]; then
  # SIGTERM ends the session like the end of a Windows session, then the signal ends the
  # process once the log is drained. (What the flush stores is checked in the capture-loop
  # tests: nothing records windows on Linux.)
  # Reads open reader connections beside the writer; the store closes with all of them, so no
  # write-ahead log is left for the next start.
  out=$(call request '{"jsonrpc":"2.0","id":11,"method":"timeline.day","params":{"date":"2025-03-03"}}' \
                     '{"jsonrpc":"2.0","id":12,"method":"entries.list","params":{"date":"2025-03-03"}}')
  expect "reads" '"id":12,"result":[]' "$out"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
  status=$?
  [[ $status -eq 143 ]] || fail "SIGTERM ended the agent with $status"
  grep -q "flushed for shutdown" "$log" || fail "no shutdown flush in the log"
  [[ ! -e "$QUORVEL_DATA_DIR/quorvel.db-wal" ]] \
    || fail "the store was left open: a write-ahead log of $(stat -c %s "$QUORVEL_DATA_DIR/quorvel.db-wal") bytes"
  [[ "$("${QUORVEL_STORE_PEEK:?}" "$QUORVEL_DATA_DIR/quorvel.db" heartbeat)" =~ ^[0-9]+$ ]] \
    || fail "no heartbeat row"
fi
if [[ ${#runner[@]} -eq 0 ]]; then
  # Someone looks at the store with the sqlite3 shell, another program writes a row, while the
  # agent runs: the agent keeps SQLite's locks on its store, so neither takes the log from
  # beneath it, and what the agent answers afterwards is in the store after a kill -9.
  command -v sqlite3 >/dev/null || fail "the sqlite3 shell is missing (scripts/setup.sh installs it)"
  export QUORVEL_DATA_DIR="$work/shared"
  "$agent" >"$work/out-shared" 2>&1 &
  pid=$!
  wait_listening "$pid" "$QUORVEL_DATA_DIR" "$work/out-shared"
  # The endpoint listens before the store is open; an answer comes once it is.
  out=$(call request '{"jsonrpc":"2.0","id":10,"method":"system.version"}')
  expect "version" '"id":10,"result"' "$out"
  store="$QUORVEL_DATA_DIR/quorvel.db"
  # /proc/locks: "<n>: POSIX ADVISORY <READ|WRITE> <pid> <major>:<minor>:<inode> <start> <end>"
  locked() {
    local inode
    inode=$(stat -c %i "$store-shm") || return 1
    awk -v pid="$pid" -v inode="$inode" '$5 == pid && $6 ~ (":" inode "$") { found = 1 }
      END { exit !found }' /proc/locks
  }
  locked || fail "the agent holds no lock on its store's -shm: $(cat /proc/locks)"
  sqlite3 "$store" "SELECT count(*) FROM projects;" >/dev/null || fail "the shell could not read"
  sqlite3 "$store" "INSERT INTO clients (id, name, created_at, updated_at)
                    VALUES ('outside', 'Written outside', 0, 0);" || fail "the shell could not write"
  [[ -f "$store-wal" && -f "$store-shm" ]] || fail "the log went from beneath the agent: $(ls "$QUORVEL_DATA_DIR")"
  locked || fail "the agent's lock went with the shell"
  out=$(call request '{"jsonrpc":"2.0","id":11,"method":"projects.create","params":{"name":"After the shell"}}')
  expect "create" '"id":11,"result":{' "$out"
  project=$(grep -o '"id":"[^"]*"' <<<"$out" | head -n1 | sed 's/^"id":"//; s/"$//')
  [[ -n "$project" ]] || fail "no project id in [$out]"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  kept=$(sqlite3 "$store" "SELECT name FROM projects WHERE id = '$project';
                           SELECT name FROM clients WHERE id = 'outside';")
  [[ "$kept" == $'After the shell\nWritten outside' ]] || fail "after a kill the store holds [$kept]"
fi
trap - EXIT
cleanup
rm -rf "$work"
echo "agent end-to-end test passed"
