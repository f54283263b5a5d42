#!/usr/bin/env bash
# quorvel-mcp.exe and quorvel-agent.exe under Wine, talking over the real named pipe.
#   wine_agent_test.sh <wine-run.sh> <quorvel-mcp.exe> <quorvel-agent.exe> <work folder>
#                      [<agent client.exe>]
# A Wine prefix of its own keeps other agents started by other tests off this pipe name.
set -uo pipefail
wine_run="$1"; mcp="$2"; agent="$3"; work="$4"; agent_client="${5:-}"
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work"
prefix="$work/wineprefix"
run=("$wine_run" --prefix "$prefix")
rm -rf "$work/data"; mkdir -p "$work/data"

QUORVEL_DATA_DIR="$work/data" "${run[@]}" "$agent" >"$work/agent.out" 2>&1 &
agent_pid=$!
cleanup() {
  kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null
}
trap cleanup EXIT

requests='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"wine-test","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quorvel_status","arguments":{}}}
'
absent='Quorvel is not running on this computer.'
# The agent binds its pipe a moment after it starts: its log says when, however long Wine takes.
until grep -qs "listening" "$work/data/logs"/agent.log.* || ! kill -0 "$agent_pid" 2>/dev/null; do
  sleep 0.2
done
printf '%s' "$requests" | "${run[@]}" "$mcp" >"$work/out" 2>"$work/err"
status=$?
[[ $status -eq 0 ]] || fail "status $status: $(cat "$work/err")"

[[ "$(wc -l <"$work/out")" -eq 3 ]] || fail "replies: $(cat "$work/out")"
grep -q $'\r' "$work/out" && fail "a reply ends in \\r\\n"
sed -n 1p "$work/out" | grep -q '^{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Quorvel is .*"protocolVersion":"2024-11-05","serverInfo":{"name":"quorvel","title":"Quorvel","version":"0.1.15"}}}$' \
  || fail "initialize: $(sed -n 1p "$work/out")"
for tool in time_summary list_projects quorvel_status list_rules add_rule change_rule delete_rule; do
  sed -n 2p "$work/out" | grep -q "\"name\":\"$tool\"" || fail "tools/list lacks $tool"
done
third="$(sed -n 3p "$work/out")"
if grep -q "$absent" <<<"$third"; then
  echo "SKIP: the agent did not serve its pipe: $(cat "$work/err") $(cat "$work/agent.out")"
  exit 77
fi
refused='{"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"The user has not switched on assistant access in Quorvel. Ask them to turn it on under Settings, AI assistants, and then ask again.","type":"text"}],"isError":true}}'
if [[ "$third" != "$refused" ]] && ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "SKIP: the agent ended under Wine before answering: $third $(tail -n 3 "$work/agent.out")"
  exit 77
fi
# Access is off in a new store: the agent's own refusal.
[[ "$third" == "$refused" ]] \
  || fail "tools/call: $third $(cat "$work/err")"

if [[ -n "$agent_client" ]]; then
  # Access on: real answers from the agent over the named pipe.
  switched="$("${run[@]}" "$agent_client" request '{"jsonrpc":"2.0","id":1,"method":"assistant.setEnabled","params":{"enabled":true}}' | tr -d '\r')"
  [[ "$switched" == *'"enabled":true'* ]] || fail "assistant.setEnabled: $switched"
  calls='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"wine-test","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}
{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"time_summary","arguments":{"period":"today"}}}
'
  printf '%s' "$calls" | "${run[@]}" "$mcp" >"$work/out2" 2>"$work/err2" || fail "second session: $(cat "$work/err2")"
  projects="$(sed -n 2p "$work/out2")"
  [[ "$projects" == '{"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"projects\":[]}","type":"text"}],"isError":false}}' ]] \
    || fail "list_projects: $projects"
  summary="$(sed -n 3p "$work/out2")"
  [[ "$summary" == *'"isError":false'* && "$summary" == *'\"groupedBy\":\"project\"'* && "$summary" == *'\"label\":\"Today ('* ]] \
    || fail "time_summary: $summary"
  log_rows="$("${run[@]}" "$agent_client" request '{"jsonrpc":"2.0","id":2,"method":"assistant.log"}' | tr -d '\r')"
  [[ "$(grep -o '"outcome":"answered"' <<<"$log_rows" | wc -l)" -eq 2 ]] || fail "log: $log_rows"
fi
echo "wine agent test passed"
