#!/usr/bin/env bash
# Builds one libFuzzer target with clang in a folder of its own and runs it briefly from its
# seeds. The clang build is shared by every fuzz target; callers serialise on it.
#   fuzz-smoke.sh <source tree> <work folder> <target> <seconds> <seeds folder>
set -euo pipefail
src="$1"; work="$2"; target="$3"; seconds="$4"; seeds="$5"
# This Asio does not detect clang's C++20 coroutines by itself.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags+=" -fno-omit-frame-pointer -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"

mkdir -p "$work"
if [[ ! -f "$work/build/build.ninja" ]]; then
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DQUORVEL_TESTS=OFF -DQUORVEL_WERROR=OFF -DQUORVEL_FUZZ=ON >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; exit 1; }
fi
cmake --build "$work/build" --target "$target" -j3
binary="$(find "$work/build" -type f -name "$target" -perm -u+x | head -n1)"
mkdir -p "$work/corpus-$target"
"$binary" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work/corpus-$target" "$seeds"
echo "fuzz smoke run of $target passed"
