#!/usr/bin/env bash
# Fails, naming each C++ file that differs from what .clang-format makes of it.
# Fix with: git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
clang_format="${CLANG_FORMAT:-clang-format}"

if ! command -v "$clang_format" >/dev/null; then
  echo "format-check: $clang_format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
else
  mapfile -t files < <(find components bench -name '*.cpp' -o -name '*.hpp' | sort)
fi

status=0
report="$("$clang_format" --dry-run --Werror "${files[@]}" 2>&1)" || status=$?
if ((status == 0)); then
  echo "format-check: ${#files[@]} files as .clang-format wants them"
  exit 0
fi

differing="$(sed -nE 's/^(.+):[0-9]+:[0-9]+: (error|warning): .*/\1/p' <<<"$report" | sort -u)"
if [[ -z "$differing" ]]; then
  # clang-format itself failed: show what it said.
  echo "$report" >&2
  echo "format-check: $clang_format failed" >&2
  exit 2
fi
echo "format-check: these files differ from .clang-format:" >&2
sed 's/^/  /' <<<"$differing" >&2
echo "format-check: fix with: git ls-files '*.cpp' '*.hpp' | xargs $clang_format -i" >&2
exit 1
