#!/usr/bin/env bash
# Starts the real agent with a fresh data directory and checks what it leaves on disk.
#   start_test.sh <agent> <work folder> [emulator...]
set -uo pipefail
agent="$1"; work="$2"; shift 2
runner=("$@")
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
data="$work/nested/data dir"
# A socket folder of its own, off the user's real one and short enough to bind.
runtime=$(mktemp -d /tmp/qv-start.XXXXXX) || fail "mktemp"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"

# 1. A data directory that does not exist is created with its log and a start line.
QUORVEL_DATA_DIR="$data" "${runner[@]}" "$agent" >"$work/out" 2>&1 &
pid=$!
found=""
for _ in $(seq 1 300); do
  f=$(ls "$data/logs"/agent.log.* 2>/dev/null | head -n1)
  if [[ -n "$f" ]] && grep -q "accounts" "$f"; then found="$f"; break; fi
  sleep 0.1
done
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
[[ -n "$found" ]] || fail "no start line in $data/logs: $(cat "$work/out")"
grep -q 'INFO quorvel_agent: agent started data_dir=' "$found" || fail "start line: $(cat "$found")"
grep -q 'INFO quorvel_agent: accounts api="https://api.quorvel.app"$' "$found" \
  || fail "accounts line: $(cat "$found")"
if [[ ${#runner[@]} -eq 0 ]]; then
  [[ "$(stat -c %a "$data")" == 700 ]] || fail "data directory mode $(stat -c %a "$data")"
  [[ "$(stat -c %a "$data/logs")" == 700 ]] || fail "logs mode $(stat -c %a "$data/logs")"
fi

# 2. A data directory that cannot be created: status 1, the sentence, no log.
touch "$work/file"
QUORVEL_DATA_DIR="$work/file/sub" "${runner[@]}" "$agent" >"$work/out2" 2>&1
status=$?
[[ $status -eq 1 ]] || fail "status $status for an uncreatable directory"
if [[ ${#runner[@]} -eq 0 ]]; then
  grep -q "^Error: could not create $work/file/sub: " "$work/out2" || fail "message: $(cat "$work/out2")"

  # 3. No variable and no known folder: status 1 and the sentence.
  env -i "$agent" >"$work/out3" 2>&1
  status=$?
  [[ $status -eq 1 ]] || fail "status $status without any variable"
  grep -qx "Error: no per-user data directory: set QUORVEL_DATA_DIR, or one of LOCALAPPDATA, XDG_DATA_HOME, HOME" "$work/out3" \
    || fail "message: $(cat "$work/out3")"
fi
rm -rf "$work"
echo "agent start test passed"
