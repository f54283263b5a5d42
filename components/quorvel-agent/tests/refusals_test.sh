#!/usr/bin/env bash
# Refused starts of every kind, many at once: each ends within seconds, whatever else runs, and
# leaves nothing behind.
#   refusals_test.sh <agent> [starts of each kind, 100 by default]
# The kinds: a runtime folder that is a file (the endpoint cannot be made), an endpoint another
# agent holds for the same data folder (the start leaves the work to that one), and a data folder
# that is refused once the endpoint was claimed. Beside them, as many starts that only print the
# usage: what starting and ending the program costs at all on this machine at this moment.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/testing/agent.sh"
agent="$1"; each="${2:-100}"
fail() { echo "FAIL: $*" >&2; exit 1; }

# How long one refused start may take: it has nothing to wait for. Where the machine is so busy
# that starting and ending the program at all takes longer (a sanitizer's build pays some
# hundreds of milliseconds of processor time for that), twice the slowest start that only printed.
bound_ms=5000
# As many starts at once as there are processors: with the tests that run beside this one, the
# machine is loaded to about twice its cores.
at_once=$(nproc)

# Folders of its own under a short path, whatever the depth of the build folder, and socket
# folders off the user's real one.
work=$(mktemp -d /tmp/qv-refusals.XXXXXX) || fail "mktemp"
runtime="$work/run"
mkdir -m 700 "$runtime" "$runtime/held"
holder=""
cleanup() {
  [[ -n "$holder" ]] && { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

# The agent that holds the endpoint of the second kind.
held="$work/held"
XDG_RUNTIME_DIR="$runtime/held" QUORVEL_DATA_DIR="$held" "$agent" >"$work/out-holder" 2>&1 &
holder=$!
wait_listening "$holder" "$held" "$work/out-holder"

touch "$work/runtime-file"
echo "kept" >"$work/data-file"
mkdir -p "$runtime/claims"

# one <kind> <n>: one start of that kind; prints "<kind> <n> <status> <ms>".
one() {
  local kind="$1" n="$2" run data started ended status
  case "$kind" in
    runtime-file) run="$work/runtime-file"; data="$work/unmade" ;;
    held) run="$runtime/held"; data="$held" ;;
    data-file) run="$runtime/claims/$n"; data="$work/data-file"; mkdir -m 700 "$run" ;;
    help) run="$work/runtime-file"; data="$work/unmade" ;;
  esac
  local args=()
  [[ "$kind" == help ]] && args=(--help)
  started=$(date +%s%N)
  XDG_RUNTIME_DIR="$run" QUORVEL_DATA_DIR="$data" timeout 60 "$agent" "${args[@]}" \
    >"$work/out-$kind-$n" 2>&1
  status=$?
  ended=$(date +%s%N)
  echo "$kind $n $status $(((ended - started) / 1000000))"
}

results="$work/results"
: >"$results"
# The starts under way; the holder is not waited for.
starts=()
for ((n = 1; n <= each; n++)); do
  for kind in help runtime-file held data-file; do
    one "$kind" "$n" >>"$results" &
    starts+=($!)
    if ((${#starts[@]} >= at_once)); then
      wait "${starts[0]}"
      starts=("${starts[@]:1}")
    fi
  done
done
wait "${starts[@]}"

(($(wc -l <"$results") == 4 * each)) || fail "$(wc -l <"$results") starts of $((4 * each)) reported"
longest() { awk -v k="$1" '$1 == k {print $4}' "$results" | sort -n | tail -n1; }
help_ms=$(longest help)
((2 * help_ms > bound_ms)) && bound_ms=$((2 * help_ms))
# What each kind ends with, and what it says.
declare -A want_status=([help]=0 [runtime-file]=1 [held]=0 [data-file]=1)
declare -A want_line=(
  [help]="usage: quorvel-agent"
  [runtime-file]="Error: runtime folder $work/runtime-file (XDG_RUNTIME_DIR): is not a folder; set XDG_RUNTIME_DIR to a folder of this user's, or unset it"
  [held]="quorvel-agent: another agent already runs at $runtime/held/quorvel/agent.sock; leaving it to that one"
  [data-file]="Error: could not create $work/data-file: Not a directory; set QUORVEL_DATA_DIR to a folder this user can create")
while read -r kind n status ms; do
  out="$work/out-$kind-$n"
  ((status != 124)) || fail "$kind start $n did not end within 60 s: $(cat "$out")"
  ((status == want_status[$kind])) || fail "$kind start $n ended with $status: $(cat "$out")"
  grep -qxF "${want_line[$kind]}" "$out" || fail "$kind start $n said [$(cat "$out")]"
  ((ms <= bound_ms)) || fail "$kind start $n took $ms ms, over $bound_ms ms (the slowest start that only printed: $help_ms ms): $(cat "$out")"
done <"$results"

# Nothing left behind: no data folder for the endpoint that could not be made, nothing in the
# runtime folders the refused data folder's claims made, and the holder serves on.
[[ ! -e "$work/unmade" ]] || fail "a start without an endpoint made the data folder"
left=$(find "$runtime/claims" -mindepth 2)
[[ -z "$left" ]] || fail "refusals left [$(head <<<"$left")]"
[[ "$(cat "$work/data-file")" == kept ]] || fail "the file in place of the data folder changed"
kill -0 "$holder" 2>/dev/null || fail "the agent that held the endpoint is gone"

for kind in help runtime-file held data-file; do
  echo "$kind: $each starts, $at_once at once, the longest $(longest "$kind") ms"
done
echo "refused starts test passed"
