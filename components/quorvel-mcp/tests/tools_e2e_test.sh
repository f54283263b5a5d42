#!/usr/bin/env bash
# quorvel-mcp on standard input and output against the real agent: tool calls come back with the
# agent's own answers, refusals while access is off, and every call lands in the agent's log; run
# by another user, it says the agent is that one's.
#   tools_e2e_test.sh <quorvel-mcp> <quorvel-agent> <agent client> <work folder> [emulator...]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/testing/agent.sh"
mcp="$1"; agent="$2"; client="$3"; work="$4"; shift 4
runner=("$@")
fail() { echo "FAIL: $*" >&2; [[ -n "${log:-}" && -f "$log" ]] && tail -n 20 "$log" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
# A short socket folder of its own, whatever the depth of the build folder.
runtime=$(mktemp -d /tmp/qv-tools.XXXXXX) || fail "mktemp"
export QUORVEL_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$runtime" QUORVEL_LOG="quorvel_agent=debug"

"${runner[@]}" "$agent" >"$work/agent.out" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$runtime"; }
trap cleanup EXIT
wait_listening "$pid" "$QUORVEL_DATA_DIR" "$work/agent.out"

rpc() { "${runner[@]}" "$client" request "$1" | tr -d '\r'; }
# One quorvel-mcp session: initialise, then one tools/call per argument ("name" or
# "name|arguments"). Prints the replies to the calls, one a line.
session() {
  local n=10 lines
  lines='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"e2e-host","version":"2"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}'
  for call in "$@"; do
    local name="${call%%|*}" args='{}'
    [[ "$call" == *"|"* ]] && args="${call#*|}"
    lines+=$'\n'"{\"jsonrpc\":\"2.0\",\"id\":$n,\"method\":\"tools/call\",\"params\":{\"name\":\"$name\",\"arguments\":$args}}"
    n=$((n + 1))
  done
  printf '%s\n' "$lines" | "${runner[@]}" "$mcp" 2>"$work/mcp.err" | tr -d '\r' | tail -n +2
}
expect() {  # expect <what> <text> <output>
  [[ "$3" == *"$2"* ]] || fail "$1: got [$3], wanted [$2]"
}

# Access is off in a new store: the agent's own refusal comes back as a tool error.
out=$(session quorvel_status)
expect "access off" '{"content":[{"text":"The user has not switched on assistant access in Quorvel.' "$out"
expect "access off" '"isError":true' "$out"

out=$(rpc '{"jsonrpc":"2.0","id":1,"method":"assistant.setEnabled","params":{"enabled":true}}')
expect "switch" '"enabled":true' "$out"
# The build puts quorvel-mcp beside the agent, where the agent looks for it.
expect "helper beside the agent" "\"helperPath\":\"$mcp\"" "$out"
out=$(rpc '{"jsonrpc":"2.0","id":2,"method":"projects.create","params":{"name":"Fair View","billable":true}}')
project=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$out")
[[ -n "$project" ]] || fail "projects.create: $out"
now=$(( $(date +%s) * 1000 ))
out=$(rpc "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"entries.create\",\"params\":{\"startedAt\":$((now - 7200000)),\"endedAt\":$((now - 3600000)),\"projectId\":\"$project\"}}")
expect "entries.create" '"result":{"id":' "$out"

out=$(session list_projects 'time_summary|{"period":"last_7_days"}' list_rules 'no_such_tool')
[[ "$(wc -l <<<"$out")" -eq 4 ]] || fail "replies: $out $(cat "$work/mcp.err")"
projects=$(sed -n 1p <<<"$out")
expect list_projects '{"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"{\"projects\":[{\"archived\":false,\"billable\":true,\"client\":null,\"code\":null,\"name\":\"Fair View\",\"stages\":[]}]}","type":"text"}],"isError":false}}' "$projects"
summary=$(sed -n 2p <<<"$out")
expect time_summary '"isError":false' "$summary"
expect time_summary '\"groupedBy\":\"project\"' "$summary"
expect time_summary '\"name\":\"Fair View\"' "$summary"
expect time_summary '\"total\":{\"billableHours\":1.0,\"duration\":\"1h\",\"entries\":1,\"hours\":1.0,\"nonBillableHours\":0.0}' "$summary"
expect time_summary '\"label\":\"The last 7 days (' "$summary"
rules=$(sed -n 3p <<<"$out")
expect list_rules '"text":"The user has not let AI assistants see or change rules.' "$rules"
expect list_rules '"isError":true' "$rules"
unknown=$(sed -n 4p <<<"$out")
expect unknown 'Quorvel has no tool called \"no_such_tool\". It has: time_summary, list_projects, quorvel_status, list_rules, add_rule, change_rule, delete_rule.' "$unknown"

# Every call is in the log, newest first, as the host introduced itself.
out=$(rpc '{"jsonrpc":"2.0","id":4,"method":"assistant.log"}')
[[ "$(grep -o '"outcome":"answered"' <<<"$out" | wc -l)" -eq 2 ]] || fail "answered rows: $out"
[[ "$(grep -o '"outcome":"refused"' <<<"$out" | wc -l)" -eq 3 ]] || fail "refused rows: $out"
[[ "$(grep -o '"client":"e2e-host 2"' <<<"$out" | wc -l)" -eq 5 ]] || fail "clients: $out"
expect log '"summary":"Hours for The last 7 days (' "$out"
expect log '"tool":"no_such_tool"' "$out"
# quorvel-mcp run by another user and given this agent's endpoint, behind this user's folder:
# the agent is said to be someone else's, not to be missing.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [[ ${#runner[@]} -eq 0 && $(id -u) -eq 0 ]] && "${nobody[@]}" test -x "$mcp" 2>/dev/null; then
  endpoint="$runtime/quorvel/agent.sock"
  runner=("${nobody[@]}")
  out=$(QUORVEL_ENDPOINT="$endpoint" session quorvel_status)
  runner=()
  expect "another user's agent" '"text":"The Quorvel at this endpoint belongs to another user of this computer and answers only them.' "$out"
  expect "another user's agent" '"isError":true' "$out"
  [[ "$(cat "$work/mcp.err")" == "quorvel-mcp: not this user's agent: connect $endpoint: the endpoint belongs to another user (uid 0)" ]] \
    || fail "another user's agent: standard error [$(cat "$work/mcp.err")]"
else
  echo "skipped: quorvel-mcp as another user: needs root, the native build and a program others may run"
fi
echo "tools e2e test passed"
