#!/usr/bin/env bash
# Runs the real quorvel-mcp program on its standard input and output.
#   program_test.sh <quorvel-mcp> <work folder> [emulator...]
set -uo pipefail
mcp="$1"; work="$2"; shift 2
runner=("$@")
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
# A short socket folder of its own, whatever the depth of the build folder.
runtime=$(mktemp -d /tmp/qv-mcp.XXXXXX) || fail "mktemp"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
run() { "${runner[@]}" "$mcp" >"$work/out" 2>"$work/err"; }

# Asked for help: the usage and exit 0.
"${runner[@]}" "$mcp" --help </dev/null >"$work/out" 2>"$work/err"
status=$?
[[ $status -eq 0 ]] || fail "--help: status $status, $(cat "$work/err")"
[[ "$(head -n1 "$work/out" | tr -d '\r')" == "usage: quorvel-mcp" ]] || fail "--help printed [$(cat "$work/out")]"

# Anything else on the command line: refused with the usage, status 2, and the input left unread
# (a message waits there that would otherwise be answered).
for args in "--version" "--data-dir /tmp/x" "serve" "--help --verbose"; do
  # shellcheck disable=SC2086
  printf '{"id":1,"method":"ping"}\n' | "${runner[@]}" "$mcp" $args >"$work/out" 2>"$work/err"
  status=$?
  [[ $status -eq 2 ]] || fail "$args: status $status"
  [[ ! -s "$work/out" ]] || fail "$args answered: $(cat "$work/out")"
  first=${args%% *}
  [[ "$first" == "--help" ]] && first=--verbose
  [[ "$(head -n1 "$work/err" | tr -d '\r')" == "quorvel-mcp: unknown argument $first" ]] \
    || fail "$args: [$(cat "$work/err")]"
  grep -q '^usage: quorvel-mcp' "$work/err" || fail "$args: no usage in [$(cat "$work/err")]"
done

# Empty input: nothing written, exit 0.
run </dev/null; status=$?
[[ $status -eq 0 ]] || fail "empty input: status $status"
[[ ! -s "$work/out" && ! -s "$work/err" ]] || fail "empty input wrote: $(cat "$work/out" "$work/err")"

# Replies end in "\n" only, on every platform; a last line without a line end is answered.
printf '{"id":1,"method":"ping"}\r\n\n{"method":"notifications/initialized"}\n{"id":2,"method":"ping"}' | run
status=$?
[[ $status -eq 0 ]] || fail "ping: status $status, $(cat "$work/err")"
printf '{"id":1,"jsonrpc":"2.0","result":{}}\n{"id":2,"jsonrpc":"2.0","result":{}}\n' >"$work/want"
cmp -s "$work/out" "$work/want" || fail "ping replies: $(od -c "$work/out" | head)"

# Invalid UTF-8 ends the program; later lines are not answered.
printf '{"id":1,"method":"ping"}\n\xff\n{"id":2,"method":"ping"}\n' | run
status=$?
[[ $status -eq 1 ]] || fail "invalid UTF-8: status $status"
[[ "$(cat "$work/out")" == '{"id":1,"jsonrpc":"2.0","result":{}}' ]] || fail "invalid UTF-8 out: $(cat "$work/out")"
grep -qx $'Error: stream did not contain valid UTF-8\r\\?' "$work/err" || fail "invalid UTF-8 err: $(cat "$work/err")"

if [[ ${#runner[@]} -eq 0 ]]; then
  # No agent: a tool result, and the reason on standard error.
  printf '{"id":3,"method":"tools/call","params":{"name":"quorvel_status"}}\n' | run
  status=$?
  [[ $status -eq 0 ]] || fail "tool call: status $status"
  grep -q '"id":3,"jsonrpc":"2.0","result":{"content":\[{"text":"Quorvel is not running on this computer.' "$work/out" \
    || fail "tool call out: $(cat "$work/out")"
  grep -q "^quorvel-mcp: no agent: connect $runtime/quorvel/agent.sock: " "$work/err" \
    || fail "tool call err: $(cat "$work/err")"

  # An output that cannot be written: exit 1 with the error.
  printf '{"id":1,"method":"ping"}\n' | "$mcp" >&- 2>"$work/err"
  status=$?
  [[ $status -eq 1 ]] || fail "closed output: status $status"
  grep -q '^Error: .*(os error [0-9]*)$' "$work/err" || fail "closed output err: $(cat "$work/err")"

  # No endpoint for this user: exit 1 before reading anything.
  printf '{"id":1,"method":"ping"}\n' | env -i "$mcp" >"$work/out" 2>"$work/err"
  status=$?
  [[ $status -eq 1 ]] || fail "no endpoint: status $status"
  [[ ! -s "$work/out" ]] || fail "no endpoint answered: $(cat "$work/out")"
  grep -qx "Error: no local endpoint for this platform: no per-user data directory: set QUORVEL_DATA_DIR, or one of LOCALAPPDATA, XDG_DATA_HOME, HOME" "$work/err" \
    || fail "no endpoint err: $(cat "$work/err")"
fi
rm -rf "$work"
echo "quorvel-mcp program test passed"
