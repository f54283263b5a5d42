#!/usr/bin/env bash
# Runs the README's first client (its first python block) against the real agent on a new data
# directory, and compares what it prints with the output the README shows (the first text block
# after it); against another user's agent, the client says so.
#   readme_snippet_test.sh <agent> <README.md> <work folder>
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/testing/agent.sh"
agent="$1"; readme="$2"; work="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v python3 >/dev/null || fail "python3 not found (scripts/setup.sh installs it)"

rm -rf "$work"; mkdir -p "$work"
awk -v code="$work/client.py" -v out="$work/expected" '
  /^```python$/ && !code_done { in_code = 1; next }
  in_code && /^```$/ { in_code = 0; code_done = 1; next }
  in_code { print > code; next }
  code_done && !out_done && /^```text$/ { in_out = 1; next }
  in_out && /^```$/ { in_out = 0; out_done = 1; next }
  in_out { print > out }
' "$readme"
[[ -s "$work/client.py" ]] || fail "no python block in $readme"
[[ -s "$work/expected" ]] || fail "no text block after the python block in $readme"

# A socket folder of its own, short enough to bind whatever the depth of the build folder.
runtime=$(mktemp -d /tmp/qv-snippet.XXXXXX) || fail "mktemp"
export XDG_RUNTIME_DIR="$runtime" QUORVEL_DATA_DIR="$work/data"
socket="$runtime/quorvel/agent.sock"
"$agent" >"$work/agent.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$runtime"' EXIT
# The log says so once the socket listens (the file is there a moment before).
wait_listening "$pid" "$QUORVEL_DATA_DIR" "$work/agent.out"
[[ -S "$socket" ]] || fail "the agent did not open $socket"

python3 "$work/client.py" "$socket" >"$work/actual" 2>&1 || fail "the client failed: $(cat "$work/actual")"
diff -u "$work/expected" "$work/actual" || fail "the README's client printed something else"

# Against another user's agent, which closes without a word, the client says whose it is.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [[ $(id -u) -eq 0 ]] && "${nobody[@]}" "$agent" --help >/dev/null 2>&1; then
  theirs=$(mktemp -d /tmp/qv-snippet-nobody.XXXXXX) || fail "mktemp"
  mkdir -m 700 "$theirs/run" || fail "mkdir $theirs/run"
  chown 65534:65534 "$theirs" "$theirs/run"
  trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; [[ -n "${their_pid:-}" ]] && { kill "$their_pid" 2>/dev/null; wait "$their_pid" 2>/dev/null; }; rm -rf "$runtime" "$theirs"' EXIT
  XDG_RUNTIME_DIR="$theirs/run" QUORVEL_DATA_DIR="$theirs/data" "${nobody[@]}" "$agent" >"$work/their-agent.out" 2>&1 &
  their_pid=$!
  wait_listening "$their_pid" "$theirs/data" "$work/their-agent.out"
  python3 "$work/client.py" "$theirs/run/quorvel/agent.sock" >"$work/theirs" 2>&1 \
    && fail "the client took another user's agent as its own: $(cat "$work/theirs")"
  grep -qF "PermissionError: the agent at $theirs/run/quorvel/agent.sock belongs to another user (uid 65534); run this as that user" \
    "$work/theirs" || fail "the client against another user's agent: $(cat "$work/theirs")"
else
  echo "skipped: the client against another user's agent: needs root and a program others may run"
fi
echo "README client test passed"
