#!/usr/bin/env bash
# A program that starts its Wine prefix's server leaves its output to nobody once it has ended,
# though another program keeps the server and its services running.
#   wine_pipes_test.sh <wine-run.sh> <work folder>
# The first program's output goes through a FIFO; once that program has ended, while the second
# still runs, no process but the reader may hold the FIFO open. (Held by the server and the
# services, a test runner reading a test's output waits until the prefix's last program ends.)
set -uo pipefail
wine_run="$1"; work="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
run=("$wine_run" --prefix "$prefix")
# The prefix made first, its server ended: the test's first program starts a new one.
"${run[@]}" cmd /c exit >"$work/make.out" 2>&1 || fail "making the prefix: $(cat "$work/make.out")"
WINEPREFIX="$prefix" wineserver -k 2>/dev/null
WINEPREFIX="$prefix" wineserver -w

mkfifo "$work/first.out" "$work/first.in" "$work/second.in"
cat "$work/first.out" >"$work/first.log" &
reader=$!
# Each program says "up" and waits for a line on its input.
"${run[@]}" cmd /c "echo up& set /p x=" <"$work/first.in" >"$work/first.out" 2>&1 &
first=$!
exec 7>"$work/first.in"
"${run[@]}" cmd /c "echo up& set /p x=" <"$work/second.in" >"$work/second.log" 2>&1 &
second=$!
exec 8>"$work/second.in"
cleanup() {
  exec 7>&- 8>&-
  kill "$first" "$second" "$reader" 2>/dev/null
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null
}
trap cleanup EXIT

up() {  # up <log> <pid>: returns once the program has said "up"
  until grep -qs up "$1"; do
    kill -0 "$2" 2>/dev/null || fail "a program ended before it was up: $(cat "$1")"
    sleep 0.1
  done
}
up "$work/first.log" "$first"
up "$work/second.log" "$second"

echo >&7
exec 7>&-
wait "$first" || fail "the first program failed: $(cat "$work/first.log")"
kill -0 "$second" 2>/dev/null || fail "the second program ended early: $(cat "$work/second.log")"

holders=()
for fd in /proc/[0-9]*/fd/*; do
  [[ "$(readlink "$fd" 2>/dev/null)" == "$work/first.out" ]] || continue
  pid=${fd#/proc/}
  pid=${pid%%/*}
  [[ $pid == "$reader" ]] && continue
  holders+=("$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)")
done
((${#holders[@]} == 0)) || fail "the first program's output is still held by: $(printf '[%s] ' "${holders[@]}")"
# A whole prefix is kept only for a look at a failure.
trap - EXIT
cleanup
WINEPREFIX="$prefix" wineserver -w
rm -rf "$work"
echo "wine pipes test passed"
