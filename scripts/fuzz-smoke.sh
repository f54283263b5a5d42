#!/usr/bin/env bash
# Runs one libFuzzer target, built by scripts/fuzz-build.sh, briefly from its seeds.
#   fuzz-smoke.sh <work folder> <target> <seconds> <seeds folder>
set -euo pipefail
work="$1"; target="$2"; seconds="$3"; seeds="$4"

binary="$work/build/bin/$target"
[[ -x "$binary" ]] || { echo "fuzz-smoke: $binary is not built (scripts/fuzz-build.sh builds it)" >&2; exit 1; }
mkdir -p "$work/corpus-$target"
"$binary" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work/corpus-$target" "$seeds"
echo "fuzz smoke run of $target passed"
