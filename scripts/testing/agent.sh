# Sourced by the tests that start a real agent; the test defines fail.

# wait_listening <pid> <data folder> <output file>: returns once the agent's newest log says it
# listens, with that log in $log; fails with the agent's output once it has ended. It waits for
# that, not for a time: the bound of 300 s only shows a hung start before the test's own limit.
wait_listening() {
  log=""
  local until=$((SECONDS + 300))
  while ((SECONDS < until)); do
    log=$(ls "$2/logs"/agent.log.* 2>/dev/null | tail -n1)
    [[ -n "$log" ]] && grep -q "listening" "$log" && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  fail "the agent on $2 did not start listening: $(cat "$3")"
}
