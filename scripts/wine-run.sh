#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a private prefix, and passes its exit code through.
#   scripts/wine-run.sh [--prefix DIR] program.exe [args...]
#   scripts/wine-run.sh [--prefix DIR] --start   makes the prefix and starts its server and
#                                                services, which stay until --stop
#   scripts/wine-run.sh [--prefix DIR] --stop    ends them and every program left in the prefix
# The prefix (default: one in the cache folder) belongs to this script, which may wipe and remake
# it; never point it at a prefix of your own. It is created once, under a lock, so parallel first
# runs wait for one another instead of racing.
#
# Wine's server and the services it boots (services.exe, explorer.exe, rpcss.exe...) outlive the
# program that started them and keep the files it had open: a test's output pipe, which the test
# runner then waits on until the last program of the prefix has ended, however long after its own
# program. So they are only ever started here, apart, with their output in <prefix>.server.log
# and no file of the caller's.
set -euo pipefail

prefix="${QUORVEL_CACHE:-$HOME/.cache/quorvel}/wineprefix"
if [[ "${1:-}" == --prefix ]]; then
  prefix="$2"
  shift 2
fi
if (($# == 0)); then
  echo "usage: wine-run.sh [--prefix DIR] program.exe [args...] | --start | --stop" >&2
  exit 2
fi
command -v wine >/dev/null || {
  echo "wine-run: wine not found (run scripts/setup.sh windows)" >&2
  exit 127
}

mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko: nothing here needs them, and their installers would ask for a display.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
server_log="$WINEPREFIX.server.log"

# Runs a command with no file of the caller's: only the server's log, and nothing on input.
apart() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec $fd>&-"; fi
    done
    exec "$@" </dev/null >>"$server_log" 2>&1
  )
}

# The prefix's server, if none runs: `linger` is how long it and its services stay once the
# last program has ended ("" for until --stop). Returns 0 when it started one.
serve() {
  local linger="$1" status=0
  apart wineserver "-p$linger" || status=$?
  case $status in
    0) ;;
    2) return 1 ;;  # one runs already
    *)
      echo "wine-run: the Wine server of $WINEPREFIX did not start (status $status; log: $server_log)" >&2
      exit 125
      ;;
  esac
  # The services are started by the first program of a server's life; here that is this one.
  if ! apart wineboot; then
    echo "wine-run: booting the Wine prefix $WINEPREFIX failed (log: $server_log):" >&2
    tail -n 20 "$server_log" >&2 || true
    exit 125
  fi
}

# Ends the prefix's server and every program in the prefix, and waits until they are gone.
end_server() {
  apart wineserver -k || true
  apart wineserver -w || true
}

# Nothing to end in a prefix never made.
if [[ "$1" == --stop ]]; then
  [[ -d "$WINEPREFIX" ]] && end_server
  exit 0
fi

exec 8>"$WINEPREFIX.lock"
flock 8

# A prefix made by another Wine version would be upgraded by the first run, racing the others.
wine_version="$(wine --version)"
ready="$WINEPREFIX/.quorvel-ready"
if [[ "$(cat "$ready" 2>/dev/null)" != "$wine_version" ]]; then
  # A first boot that fails (seen once in a clean clone's run, its cause unknown) is tried once
  # more from nothing before the tests are failed for it; its log's end says why.
  : >"$server_log"
  made=0
  for attempt in 1 2; do
    end_server
    rm -rf "$WINEPREFIX"
    if apart wineboot --init && apart wineserver --wait; then
      made=1
      break
    fi
    echo "wine-run: creating the Wine prefix $WINEPREFIX failed (attempt $attempt; log: $server_log):" >&2
    tail -n 20 "$server_log" >&2 || true
    df -h "$(dirname "$WINEPREFIX")" >&2 || true
  done
  [[ $made == 1 ]] || exit 125
  echo "$wine_version" >"$ready"
fi

case "$1" in
  --start)
    # A server left by an earlier run (stopped before its end) may hold that run's files.
    end_server
    serve "" || true
    echo "wine-run: the Wine server of $WINEPREFIX runs (log: $server_log)"
    exit 0
    ;;
esac

# Started by the program itself, the server and its services would hold the caller's output. Ten
# seconds cover the gap to the next program of a script that runs one after another.
serve 10 || true
exec 8>&-
exec wine "$@"
