#!/usr/bin/env bash
# Runs the README's first client (its first python block) against the real agent on a new data
# directory, and compares what it prints with the output the README shows (the first text block
# after it).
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
echo "README client test passed"
