#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a private prefix, and passes its exit code through.
#   scripts/wine-run.sh [--prefix DIR] program.exe [args...]
# The prefix (default: one in the cache folder) belongs to this script, which may wipe and remake
# it; never point it at a prefix of your own. It is created once, under a lock, so parallel first
# runs wait for one another instead of racing.
set -euo pipefail

prefix="${QUORVEL_CACHE:-$HOME/.cache/quorvel}/wineprefix"
if [[ "${1:-}" == --prefix ]]; then
  prefix="$2"
  shift 2
fi
if (($# == 0)); then
  echo "usage: wine-run.sh [--prefix DIR] program.exe [args...]" >&2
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

# A prefix made by another Wine version would be upgraded by the first run, racing the others.
wine_version="$(wine --version)"
ready="$WINEPREFIX/.quorvel-ready"
if [[ "$(cat "$ready" 2>/dev/null)" != "$wine_version" ]]; then
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [[ "$(cat "$ready" 2>/dev/null)" != "$wine_version" ]]; then
    # A first boot that fails (seen once in a clean clone's run, its cause unknown) is tried once
    # more from nothing before the tests are failed for it; its log's end says why.
    made=0
    for attempt in 1 2; do
      wineserver -k 2>/dev/null || true
      rm -rf "$WINEPREFIX"
      if wineboot --init >"$WINEPREFIX.log" 2>&1 && wineserver --wait; then
        made=1
        break
      fi
      echo "wine-run: creating the Wine prefix $WINEPREFIX failed (attempt $attempt; log: $WINEPREFIX.log):" >&2
      tail -n 20 "$WINEPREFIX.log" >&2 || true
      df -h "$(dirname "$WINEPREFIX")" >&2 || true
    done
    [[ $made == 1 ]] || exit 125
    echo "$wine_version" >"$ready"
  fi
  exec 8>&-
fi

exec wine "$@"
