#!/usr/bin/env bash
# Fails, naming each include that breaks a layer order: the agent's, and the store's.
# The agent's sources live in layer folders, src/<layer>/ with their public headers in
# include/quorvel/agent/<layer>/; a file may include the agent headers of the layers listed for
# its own layer below, and no other. components/quorvel-agent/README.md says what each layer
# holds.
# The store's sources (components/quorvel-db) stand in three layers, bottom to top: what lies
# beneath the connection (the log's cut and copier, the lock wait, the statement cache, the
# errors and statements), the connection (Db, its opening, migrations, readers and the watch on
# its file), and the queries on it; a file includes no header of a layer above its own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# A layer and what its files may include, bottom to top.
declare -A may_include=(
  [base]="base"
  [capture]="base capture"
  [rules]="base capture rules"
  [calendar]="base capture calendar"
  [sync]="base capture rules sync"
  [methods]="base capture rules calendar sync methods"
  [runtime]="base capture rules calendar sync methods runtime"
)

agent=components/quorvel-agent
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files "$agent/src" "$agent/include")
else
  mapfile -t files < <(find "$agent/src" "$agent/include" -type f | sort)
fi

quoted_include='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
angled_include='^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]*)>'

status=0
complain() {
  echo "$1" >&2
  status=1
}

for file in "${files[@]}"; do
  [[ "$file" == *.cpp || "$file" == *.hpp ]] || continue
  case "$file" in
    "$agent"/src/*) rest="${file#"$agent"/src/}" ;;
    "$agent"/include/quorvel/agent/*) rest="${file#"$agent"/include/quorvel/agent/}" ;;
  esac
  layer="${rest%%/*}"
  if [[ "$rest" != */* || -z "${may_include[$layer]:-}" ]]; then
    complain "$file: not in a layer folder (${!may_include[*]})"
    continue
  fi
  allowed=" ${may_include[$layer]} "
  while IFS=: read -r line text; do
    # Both forms reach the agent's headers: "..." and <...>. A <...> include that is not the
    # agent's is a library's.
    if [[ "$text" =~ $quoted_include ]]; then
      target="${BASH_REMATCH[1]}"
      form=quoted
    elif [[ "$text" =~ $angled_include ]]; then
      target="${BASH_REMATCH[1]}"
      form=angled
    else
      continue
    fi
    case "$target" in
      quorvel/agent/*)
        rest="${target#quorvel/agent/}"
        used="${rest%%/*}"
        if [[ "$rest" != */* || "$allowed" != *" $used "* ]]; then
          complain "$file:$line: $layer includes $target (it may include: ${may_include[$layer]})"
        fi
        ;;
      quorvel/*) ;;  # another component's header
      */*)
        if [[ "$form" == quoted ]]; then
          complain "$file:$line: includes $target by a relative path (name it quorvel/agent/<layer>/...)"
        fi
        ;;
      *) ;;          # a private header beside the file, in its own layer, or a library's
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" || true)
done

agent_files=${#files[@]}

# --- the store ---

store=components/quorvel-db
declare -A store_layer_rank=([beneath]=0 [connection]=1 [queries]=2)
store_layer() {
  case "${1##*/}" in
    log_cut.hpp | log_cut.cpp | log_fold.hpp | log_fold.cpp | log_file.hpp | open_reads.hpp | \
      lock_wait.hpp | lock_wait.cpp | wait_for_locks.hpp | statement_cache.hpp | \
      statement_cache.cpp | bounds.hpp | error.hpp | statement.hpp)
      echo beneath ;;
    db.hpp | db.cpp | connection.hpp | query.hpp | store_file.hpp | store_file.cpp | \
      watch_vfs.hpp | watch_vfs.cpp | \
      migrate.cpp | migrations.cpp | readers.hpp | readers.cpp)
      echo connection ;;
    *) echo queries ;;
  esac
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t store_files < <(git ls-files "$store/src" "$store/include")
else
  mapfile -t store_files < <(find "$store/src" "$store/include" -type f | sort)
fi
for file in "${store_files[@]}"; do
  [[ "$file" == *.cpp || "$file" == *.hpp ]] || continue
  layer=$(store_layer "$file")
  while IFS=: read -r line text; do
    [[ "$text" =~ $quoted_include || "$text" =~ $angled_include ]] || continue
    target="${BASH_REMATCH[1]}"
    case "$target" in
      quorvel/db/*) path="$store/include/$target" ;;
      */*) continue ;;  # another component's header, or a library's
      *) path="$store/src/$target" ;;
    esac
    [[ -f "$path" ]] || continue  # a library's
    used=$(store_layer "$path")
    if ((store_layer_rank[$used] > store_layer_rank[$layer])); then
      complain "$file:$line: the store's $layer layer includes $target ($used, above it)"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" || true)
done

if ((status != 0)); then
  echo "check-layers: a file includes a header of a higher layer (above)" >&2
  exit 1
fi
echo "check-layers: ${agent_files} agent files and ${#store_files[@]} store files keep the layer order"
