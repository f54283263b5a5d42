#!/usr/bin/env bash
# Starts the real agent with a fresh data directory and checks what it leaves on disk.
#   start_test.sh <agent> [emulator...]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/testing/agent.sh"
agent="$1"; shift
runner=("$@")
# The test's own output, whatever a case's command sends elsewhere: a failure says why there.
exec 3>&2
fail() { echo "FAIL: $*" >&3; exit 1; }

# Folders of their own under a short path, whatever the depth of the build folder: no case here
# is about a path's length but those that make one long themselves.
work=$(mktemp -d /tmp/qv-start.XXXXXX) || fail "mktemp"
data="$work/nested/data dir"
# A socket folder of its own, off the user's real one.
runtime="$work/run"
mkdir -m 700 "$runtime"
pid=""
cleanup_too=""
cleanup() {
  [[ -n "$pid" ]] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  rm -rf "$work" ${cleanup_too:+"$cleanup_too"}
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$runtime"
# What the user's umask lets others read, the agent must not.
umask 022
native=$(( ${#runner[@]} == 0 ))
mode() { stat -c %a "$1"; }
# The data folder and its logs are the user's alone, and so are the store, its -wal and -shm and
# the log file.
private() {
  local f
  for f in "$1" "$1/logs"; do
    [[ "$(mode "$f")" == 700 ]] || fail "$f mode $(mode "$f")"
  done
  for f in "$1/quorvel.db" "$1/quorvel.db-wal" "$1/quorvel.db-shm" "$log"; do
    [[ "$(mode "$f")" == 600 ]] || fail "$f mode $(mode "$f")"
  done
}

# Starts the agent on a data directory and waits for it to listen; the log file in $log.
start() {  # start <data dir> <output file>
  QUORVEL_DATA_DIR="$1" "${runner[@]}" "$agent" >"$2" 2>&1 &
  pid=$!
  wait_listening "$pid" "$1" "$2"
}
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""; }
# A start that is refused, or that only prints, ends in moments whatever the load: a bound of
# seconds, so that a hang fails at once and says which case it was. Its status in $status.
bound=30
ends() {  # ends <case> <command...>
  local what="$1"; shift
  timeout "$bound" "$@"
  status=$?
  [[ $status -ne 124 ]] || fail "$what: the agent did not end within $bound s"
  return 0
}

# 0. Asked for help, the usage and status 0: no agent starts and no data folder is made.
QUORVEL_DATA_DIR="$data" ends "--help" "${runner[@]}" "$agent" --help >"$work/out-help" 2>&1
[[ $status -eq 0 ]] || fail "--help: status $status: $(cat "$work/out-help")"
[[ "$(head -n1 "$work/out-help" | tr -d '\r')" == "usage: quorvel-agent" ]] \
  || fail "--help printed [$(cat "$work/out-help")]"
[[ ! -e "$data" ]] || fail "--help made the data folder"

# 1. A data directory that does not exist is created with its log and a start line; the folder,
# the store with its -wal and -shm, and the log are the user's alone. A log filter that is not
# understood is said so on the terminal and in the log, and the default filter applies.
QUORVEL_LOG="quorvel_agent=loud" start "$data" "$work/out"
grep -qxF "quorvel-agent: QUORVEL_LOG 'quorvel_agent=loud' was not understood (a filter is target=level, with the levels trace, debug, info, warn, error and off), so the log keeps its default, quorvel_agent=info" \
  <(tr -d '\r' <"$work/out") || fail "no word of the filter on the terminal: $(cat "$work/out")"
grep -q 'WARN quorvel_agent: QUORVEL_LOG was not understood; the log keeps its default value="quorvel_agent=loud" filter=' "$log" \
  || fail "no word of the filter in the log: $(cat "$log")"
grep -q 'INFO quorvel_agent: agent started data_dir=' "$log" || fail "start line: $(cat "$log")"
grep -q 'INFO quorvel_agent: accounts api="https://api.quorvel.app"$' "$log" \
  || fail "accounts line: $(cat "$log")"
(( native )) && private "$data"
stop

# 2. A folder the user made with a wide mode, holding a store others could read, is brought to
# the user alone.
wide="$work/wide"
mkdir -p "$wide/logs"
cp "$data/quorvel.db" "$wide/"
chmod 755 "$wide" "$wide/logs"
chmod 644 "$wide/quorvel.db"
QUORVEL_LOG="quorvel_agent=debug,quorvel_boot=info" start "$wide" "$work/out-wide"
(( native )) && private "$wide"

# 3. The start-up order: the automation, rules round and reminders; the calendar and the
# heartbeat; the platform threads; then the capture loop, the tray loop and the pipe server.
lines=$(tr -d '\r' <"$log")
order=('task started task="automation"' 'task started task="rules round"'
       'task started task="reminders"' 'task started task="calendar"'
       'task started task="heartbeat"' 'INFO quorvel_agent: capture platform='
       'INFO quorvel_boot: starting Windows capture' 'task started task="capture loop"'
       'task started task="tray loop"' 'task started task="pipe server"')
at=0
for want in "${order[@]}"; do
  n=$(grep -nF "$want" <<<"$lines" | head -n1 | cut -d: -f1)
  [[ -n "$n" && "$n" -gt "$at" ]] || fail "\"$want\" not after line $at: $lines"
  at=$n
done

# 4. A second agent leaves it to the first: status 0, and one line on stderr naming where the
# first one listens. (Wine does not refuse a second first instance of a pipe: Linux only.)
if (( native )); then
  endpoint=$(grep -o 'listening endpoint="[^"]*"' "$log" | head -n1 | sed 's/^listening endpoint="//; s/"$//')
  [[ -n "$endpoint" ]] || fail "no endpoint in $log"
  QUORVEL_DATA_DIR="$wide" ends "a second agent" "$agent" >"$work/out-second" 2>"$work/err-second"
  [[ $status -eq 0 ]] || fail "the second agent exited $status: $(cat "$work/err-second")"
  want="quorvel-agent: another agent already runs at $endpoint; leaving it to that one"
  [[ "$(cat "$work/err-second")" == "$want" ]] \
    || fail "second agent said [$(cat "$work/err-second")], wanted [$want]"
  kill -0 "$pid" 2>/dev/null || fail "the first agent is gone"
  # Another spelling of the same folder is the same folder.
  QUORVEL_DATA_DIR="$wide/." ends "the same folder spelled otherwise" "$agent" >"$work/out-second" 2>"$work/err-second"
  [[ $status -eq 0 ]] || fail "the same folder spelled otherwise exited $status: $(cat "$work/err-second")"
  # A second agent asked for another data folder would leave its work to the first one's store:
  # status 1, naming both folders, and the first one goes on.
  other="$work/other"
  QUORVEL_DATA_DIR="$other" ends "an agent for another folder" "$agent" >"$work/out-other" 2>"$work/err-other"
  [[ $status -eq 1 ]] || fail "an agent for another folder exited $status: $(cat "$work/err-other")"
  want="Error: another agent already runs at $endpoint with the data folder $wide, not $other; stop that one first, or run this one beside it with an endpoint of its own: env -u XDG_RUNTIME_DIR QUORVEL_DATA_DIR=... quorvel-agent"
  [[ "$(cat "$work/err-other")" == "$want" ]] \
    || fail "an agent for another folder said [$(cat "$work/err-other")], wanted [$want]"
  [[ ! -e "$other/quorvel.db" ]] || fail "the agent for another folder made a store"
  kill -0 "$pid" 2>/dev/null || fail "the first agent is gone"
fi
stop

# 5. A data directory that cannot be created: status 1, the sentence, no log.
touch "$work/file"
QUORVEL_DATA_DIR="$work/file/sub" ends "an uncreatable data folder" "${runner[@]}" "$agent" >"$work/out2" 2>&1
[[ $status -eq 1 ]] || fail "status $status for an uncreatable directory"
if (( native )); then
  grep -q "^Error: could not create $work/file/sub: " "$work/out2" || fail "message: $(cat "$work/out2")"

  # 6. No variable and no known folder: status 1 and the sentence.
  ends "no variable" env -i "$agent" >"$work/out3" 2>&1
  [[ $status -eq 1 ]] || fail "status $status without any variable"
  grep -qx "Error: no per-user data directory: set QUORVEL_DATA_DIR, or one of LOCALAPPDATA, XDG_DATA_HOME, HOME" "$work/out3" \
    || fail "message: $(cat "$work/out3")"

  # 7. What another user owns, or a link, is never used in place of the data folder, the log
  # folder, the day's log file or the store: status 1 and a sentence naming it, nothing written
  # through the link, never an abort. The endpoint is claimed before the data folder is looked
  # at, each time in a runtime folder of its own: the refusal takes back what the claim made, and
  # the runtime folder is left empty, as it was found.
  claims="$runtime/claims"
  mkdir -p "$claims"
  claim=0
  # listing <folder>: what is in it, one path a line with its kind.
  listing() { (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | sort); }
  as_found() {  # as_found <case> <folder> <listing before>
    local now; now=$(listing "$2")
    [[ "$now" == "$3" ]] || fail "$1 left the runtime folder $2 as [$now], found as [$3]"
  }
  refused() {  # refused <data dir> <expected stderr line> [command runner...]
    local dir="$1" want="$2"; shift 2
    claim=$((claim + 1))
    mkdir -m 700 "$claims/$claim"; chown --reference="$claims" "$claims/$claim"
    XDG_RUNTIME_DIR="$claims/$claim" QUORVEL_DATA_DIR="$dir" ends "the data folder $dir" \
      "$@" "$agent" >"$work/out-refused" 2>&1
    [[ $status -eq 1 ]] || fail "status $status for $dir, wanted 1: $(cat "$work/out-refused")"
    grep -qxF "Error: $want" "$work/out-refused" || fail "for $dir [$(cat "$work/out-refused")], wanted [Error: $want]"
    as_found "the refusal of $dir" "$claims/$claim" ""
  }
  why_link="is a symbolic link; refusing to use it"
  target="$work/target"
  mkdir -p "$target"; echo "kept" >"$target/file"
  ln -s "$target" "$work/linked"
  # However it is spelled: a trailing slash or "." would have the system follow the link.
  for spelling in "$work/linked" "$work/linked/" "$work/linked/." "$work/linked/./"; do
    refused "$spelling" "data folder $work/linked: $why_link"
  done
  fresh() { rm -rf "$1"; mkdir -p "$1/logs"; chmod 700 "$1" "$1/logs"; }
  d="$work/links"
  fresh "$d"; rmdir "$d/logs"; ln -s "$target" "$d/logs"
  refused "$d" "log folder $d/logs: $why_link"
  fresh "$d"; today="$d/logs/agent.log.$(date +%F)"; ln -s "$target/file" "$today"
  refused "$d" "log file $today: $why_link"
  fresh "$d"; mkdir "$today"
  refused "$d" "log file $today: is not a regular file"
  for f in quorvel.db quorvel.db-wal; do
    fresh "$d"; ln -s "$target/file" "$d/$f"
    refused "$d" "store $d/$f: $why_link"
  done
  [[ "$(cat "$target/file")" == kept && "$(ls "$target")" == file ]] || fail "written through a link"
  # A folder its owner made read-only is not made writable behind their back.
  d="$work/read-only"
  mkdir -p "$d"; chmod 555 "$d"
  refused "$d" "data folder $d: is read-only (mode 0555); make it writable for its owner (chmod u+w) or use another folder"
  [[ -z "$(ls -A "$d")" && "$(mode "$d")" == 555 ]] || fail "the read-only folder was used"
  # A folder without any access for its owner (mode 0000) is refused the same way.
  d="$work/no-access"
  mkdir -p "$d"; chmod 000 "$d"
  refused "$d" "data folder $d: is read-only (mode 0000); make it writable for its owner (chmod u+w) or use another folder"
  [[ "$(mode "$d")" == 0 ]] || fail "the folder of mode 0000 was changed to $(mode "$d")"
  chmod 700 "$d"
  # A file where the data folder should be.
  echo "kept" >"$work/data-file"
  refused "$work/data-file" "could not create $work/data-file: Not a directory; set QUORVEL_DATA_DIR to a folder this user can create"
  [[ "$(cat "$work/data-file")" == kept ]] || fail "the file in place of the data folder changed"
  # In a runtime folder that was there, with an older agent's lock left in it, that stays.
  before=$(listing "$runtime")
  XDG_RUNTIME_DIR="$runtime" QUORVEL_DATA_DIR="$work/data-file" ends "a refusal beside an older lock" \
    "$agent" >"$work/out-refused" 2>&1
  [[ $status -eq 1 ]] || fail "status $status beside an older lock: $(cat "$work/out-refused")"
  as_found "a refusal beside an older lock" "$runtime" "$before"
  # On a read-only mount, which refuses root too: in a mount namespace of its own.
  if unshare -m true 2>/dev/null; then
    d="$work/read-only-mount"
    mkdir -p "$d"
    refused "$d/data" "could not create $d/data: Read-only file system; set QUORVEL_DATA_DIR to a folder this user can create" \
      unshare -m sh -c 'mount -t tmpfs -o ro tmpfs "$0" && exec "$@"' "$d"
  else
    echo "skipped: a data folder on a read-only mount: this user cannot make a mount namespace"
  fi
  # An empty QUORVEL_DATA_DIR names no folder.
  QUORVEL_DATA_DIR= ends "an empty QUORVEL_DATA_DIR" "$agent" >"$work/out-empty" 2>&1
  [[ $status -eq 1 ]] || fail "status $status for an empty QUORVEL_DATA_DIR"
  grep -qxF "Error: QUORVEL_DATA_DIR is set but empty: set it to a folder of yours, or unset it for the default folder" "$work/out-empty" \
    || fail "message: $(cat "$work/out-empty")"
  # Nothing but white space names no folder either: the sentence, and nothing made where the
  # agent started.
  mkdir -p "$work/cwd"
  cd "$work/cwd" || fail "cd"
  QUORVEL_DATA_DIR='   ' ends "a blank QUORVEL_DATA_DIR" "$agent" >"$work/out-blank" 2>&1
  cd - >/dev/null || fail "cd -"
  [[ $status -eq 1 ]] || fail "status $status for a blank QUORVEL_DATA_DIR"
  grep -qxF "Error: QUORVEL_DATA_DIR holds only white space: set it to a folder of yours, or unset it for the default folder" "$work/out-blank" \
    || fail "message: $(cat "$work/out-blank")"
  [[ -z "$(ls -A "$work/cwd")" ]] || fail "a blank QUORVEL_DATA_DIR made [$(ls -A "$work/cwd")]"
  # A runtime folder that is not a folder of this user's (a file, not there, another user's) is
  # refused before anything is made, whatever the length of the socket's path: status 1, one
  # sentence naming it, and no data folder, no log, no folder made in its place or above it, no
  # endpoint elsewhere.
  touch "$work/runtime-file"
  long=$(printf 'r%.0s' {1..100})
  mkdir -p "$work/home"
  cases=("$work/runtime-file|is not a folder" "$work/runtime-file/$long|is not a folder"
         "$work/gone/rt|is not there" "$work/gone/$long/rt|is not there")
  if [[ $(id -u) -eq 0 ]]; then
    mkdir -p "$work/theirs/$long"
    chown -R 65534:65534 "$work/theirs"
    cases+=("$work/theirs|belongs to another user (uid 65534)"
            "$work/theirs/$long|belongs to another user (uid 65534)")
  fi
  for c in "${cases[@]}"; do
    rt="${c%%|*}" why="${c#*|}"
    before=$(listing "$work")
    HOME="$work/home" XDG_RUNTIME_DIR="$rt" QUORVEL_DATA_DIR="$work/unmade" \
      ends "the runtime folder $rt" "$agent" >"$work/out-xdg" 2>&1
    [[ $status -eq 1 ]] || fail "status $status with the runtime folder $rt: $(cat "$work/out-xdg")"
    want="Error: runtime folder $rt (XDG_RUNTIME_DIR): $why; set XDG_RUNTIME_DIR to a folder of this user's, or unset it"
    [[ "$(cat "$work/out-xdg")" == "$want" ]] \
      || fail "with the runtime folder $rt it said [$(cat "$work/out-xdg")], wanted [$want]"
    rm -f "$work/out-xdg"
    as_found "the runtime folder $rt" "$work" "$before"
  done
  # A relative data folder lies in the folder the agent starts in, and the agent says which.
  cd "$work/cwd" || fail "cd"
  start rel "$work/out-rel"
  cd - >/dev/null || fail "cd -"
  grep -qxF "quorvel-agent: the data folder is $work/cwd/rel (given as rel)" "$work/out-rel" \
    || fail "relative folder: $(cat "$work/out-rel")"
  [[ -f "$work/cwd/rel/quorvel.db" ]] || fail "no store in $work/cwd/rel"
  stop
  # An argument the agent does not know starts nothing: the usage, status 2, no store, no log.
  for arg in --version "--data-dir $work/flag"; do
    # shellcheck disable=SC2086
    HOME="$work/flag-home" XDG_DATA_HOME= QUORVEL_DATA_DIR="$work/flag" ends "the argument $arg" "$agent" $arg >"$work/out-flag" 2>&1
    [[ $status -eq 2 ]] || fail "status $status for $arg"
    grep -q "^quorvel-agent: unknown argument '${arg%% *}'" "$work/out-flag" || fail "for $arg: $(cat "$work/out-flag")"
    grep -q "^usage: quorvel-agent" "$work/out-flag" || fail "no usage for $arg: $(cat "$work/out-flag")"
    [[ ! -e "$work/flag" && ! -e "$work/flag-home" ]] || fail "$arg made a folder"
  done
  if [[ $(id -u) -eq 0 ]]; then
    # A folder open to everyone, owned by someone else: they would read the store.
    d="$work/foreign"
    mkdir -p "$d"; chown 65534:65534 "$d"; chmod 777 "$d"
    refused "$d" "data folder $d: belongs to another user (uid 65534); refusing to use it"
    [[ -z "$(ls -A "$d")" && "$(mode "$d")" == 777 ]] || fail "the foreign folder was used"
    fresh "$d"; chown 65534:65534 "$d/logs"
    refused "$d" "log folder $d/logs: belongs to another user (uid 65534); refusing to use it"
    fresh "$d"; touch "$d/quorvel.db"; chown 65534:65534 "$d/quorvel.db"
    refused "$d" "store $d/quorvel.db: belongs to another user (uid 65534); refusing to use it"
    # Under a folder its owner made read-only (mode 0555), which refuses only a user who is not
    # root: the agent runs as another user, in folders of that user's.
    nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    if "${nobody[@]}" "$agent" --help >/dev/null 2>&1; then
      theirs=$(mktemp -d /tmp/qv-start-nobody.XXXXXX) || fail "mktemp"
      cleanup_too="$theirs"
      mkdir -p "$theirs/claims" "$theirs/parent"
      chown -R 65534:65534 "$theirs"; chmod 755 "$theirs"; chmod 555 "$theirs/parent"
      claims="$theirs/claims"
      refused "$theirs/parent/data" "could not create $theirs/parent/data: Permission denied; set QUORVEL_DATA_DIR to a folder this user can create" \
        "${nobody[@]}"
      claims="$runtime/claims"
    else
      echo "skipped: a data folder under a read-only parent: the agent cannot be run as another user here"
    fi
  fi
fi
echo "agent start test passed"
