#!/usr/bin/env bash
# Runs scripts/run.sh over the real agent, in a copy of the scripts whose set-up and build do
# nothing: the five lines and the note after them whatever the log filter, what the log keeps of
# a start, no process left beside the agent, the data folder passed on as given, and a clone of
# another user's.
#   run_script_test.sh <agent> <quorvel-mcp> <source folder>
set -uo pipefail
agent="$1"; mcp="$2"; src="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Short enough for the socket path, and open to the other user of the last case.
work=$(mktemp -d /tmp/qv-run.XXXXXX) || fail "mktemp"
work=$(cd "$work" && pwd -P)
chmod 755 "$work"
pid=""
cleanup() { [[ -n "$pid" ]] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; rm -rf "$work"; }
trap cleanup EXIT

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/build/linux-release/bin" "$work/bin" "$work/runtime"
cp "$src/scripts/run.sh" "$src/scripts/jobs.sh" "$repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod 755 "$repo/scripts/setup.sh" "$work/bin/cmake"
ln -s "$agent" "$repo/build/linux-release/bin/quorvel-agent"
export PATH="$work/bin:$PATH" XDG_RUNTIME_DIR="$work/runtime"
unset QUORVEL_LOG QUORVEL_DATA_DIR

# Starts run.sh from <folder> with the given variables (run.sh becomes the agent: $pid is the
# agent's) and waits for its last line; fails with what it said once it has ended.
start() {  # start <folder> <name> [VAR=value...]
  local folder="$1" name="$2"; shift 2
  (cd "$folder" && exec env "$@" bash "$repo/scripts/run.sh" -j 1 >"$work/$name.out" 2>"$work/$name.err") &
  pid=$!
  local until=$((SECONDS + 300))
  while ((SECONDS < until)); do
    grep -q '^quorvel-mcp: ' "$work/$name.out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "$name: no five lines: $(cat "$work/$name.out" "$work/$name.err")"
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""; }

# 1. Whatever the filter keeps out of the log, the five lines come from the agent, then one on
# what it does by itself, and nothing runs beside it, not even a watcher that has ended. A
# relative data folder lies where run.sh was started; a filter that is not one, or names a
# target the agent does not have, is said, and the log keeps its default; whatever the filter,
# the agent's own errors reach the log. A start from the build folder warns of nothing.
mkdir -p "$work/start"
n=0
for filter in loud quorvel_agent=warn "" quorvel_agnet=debug quorvel_db=debug; do
  n=$((n + 1))
  name="run$n"
  if [[ $n -eq 1 ]]; then
    start "$work/start" "$name" QUORVEL_LOG="$filter" QUORVEL_DATA_DIR=rel
    data="$work/start/rel"
  else
    data="$work/data$n"
    # An error the agent logs at every start: the address it ignores.
    api=()
    [[ "$filter" == quorvel_db=debug ]] && api=(QUORVEL_API_URL=https://api.example.invalid)
    start "$work" "$name" QUORVEL_LOG="$filter" QUORVEL_DATA_DIR="$data" "${api[@]}"
  fi
  printf '%s\n' "data directory: $data" "database:       $data/quorvel.db" \
    "logs:           $data/logs" "endpoint:       $work/runtime/quorvel/agent.sock" \
    "quorvel-mcp:    $mcp" \
    "On Linux the agent records nothing by itself: docs/trying-it-out.md shows how to feed it. Ctrl-C stops it." \
    >"$work/want"
  diff -u "$work/want" "$work/$name.out" || fail "QUORVEL_LOG=[$filter]: other lines"
  beside=$(ps -o pid=,stat=,args= --ppid "$pid")
  [[ -z "$beside" ]] || fail "QUORVEL_LOG=[$filter]: beside the agent: $beside"
  stop
done
said() {  # said <run> <filter> <why>
  grep -qxF "quorvel-agent: QUORVEL_LOG '$2' was not understood ($3), so the log keeps its default, quorvel_agent=info" \
    "$work/$1.err" || fail "no word of the filter [$2]: $(cat "$work/$1.err")"
}
said run1 loud "a filter is target=level, with the levels trace, debug, info, warn, error and off"
said run4 quorvel_agnet=debug "quorvel_agnet is no target of this program; its targets are quorvel_agent, rules_online, quorvel_db, quorvel_capture, quorvel_boot, quorvel_vorna, quorvel_calendar, quorvel_platform_posix, quorvel_platform_windows, each with its modules, as quorvel_agent::transport"
grep -q ' listening endpoint=' "$work/start/rel/logs"/agent.log.* || fail "the log has no listening line"
for d in data3 data4; do
  grep -q ' listening endpoint=' "$work/$d/logs"/agent.log.* || fail "$d: the log has no listening line"
done
# Nothing went wrong in a start with the default filter: no warning; being run from the build
# folder is said as a matter of course.
log3=$(cat "$work/data3/logs"/agent.log.*)
grep -q ' INFO quorvel_agent::first_run: not registering at logon: this is not the installed executable ' <<<"$log3" \
  || fail "no word of the build folder's program: $log3"
! grep -qE ' (WARN|ERROR) ' <<<"$log3" || fail "warnings in a start with nothing wrong: $log3"
# The store's detail asked for, and the agent's own error beside it.
grep -q ' ERROR quorvel_agent: QUORVEL_API_URL is ignored in a release build api="https://api.example.invalid"' \
  "$work/data5/logs"/agent.log.* || fail "QUORVEL_LOG=quorvel_db=debug kept out the agent's error: $(cat "$work/data5/logs"/agent.log.*)"
grep -q ' quorvel_db: ' "$work/data5/logs"/agent.log.* || fail "QUORVEL_LOG=quorvel_db=debug: no line of the store"

# 2. A blank data folder reaches the agent as given, which refuses it: nothing is made.
mkdir -p "$work/blank"
(cd "$work/blank" && QUORVEL_DATA_DIR=' ' timeout 300 bash "$repo/scripts/run.sh" >"$work/blank.out" 2>&1)
status=$?
[[ $status -eq 1 ]] || fail "a blank data folder: status $status: $(cat "$work/blank.out")"
grep -qxF "Error: QUORVEL_DATA_DIR holds only white space: set it to a folder of yours, or unset it for the default folder" \
  "$work/blank.out" || fail "a blank data folder: $(cat "$work/blank.out")"
[[ -z "$(ls -A "$work/blank")" ]] || fail "a blank data folder made [$(ls -A "$work/blank")]"

# 3. Another user in this clone: one sentence, before anything is built.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  (cd "$work" && HOME=/nonexistent timeout 300 setpriv --reuid=65534 --regid=65534 --clear-groups \
    bash "$repo/scripts/run.sh" >"$work/other.out" 2>&1)
  status=$?
  [[ $status -eq 1 ]] || fail "another user: status $status: $(cat "$work/other.out")"
  want="run: $(id -un 65534) cannot write to $repo, which belongs to root; run this as that user, or clone the repository into a folder of your own and run it there"
  [[ "$(cat "$work/other.out")" == "$want" ]] || fail "another user: [$(cat "$work/other.out")], wanted [$want]"
fi
echo "run script test passed"
