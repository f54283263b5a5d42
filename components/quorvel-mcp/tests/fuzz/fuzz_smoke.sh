#!/usr/bin/env bash
# Builds the fuzz target with clang and libFuzzer in a folder of its own and runs it briefly
# from the seeds.
#   fuzz_smoke.sh <source tree> <work folder> <seconds>
set -euo pipefail
src="$1"; work="$2"; seconds="$3"
seeds="$src/components/quorvel-mcp/tests/fuzz/corpus"
# This Asio does not detect clang's C++20 coroutines by itself.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags+=" -fno-omit-frame-pointer -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"

mkdir -p "$work"
if [[ ! -f "$work/build/build.ninja" ]]; then
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DQUORVEL_TESTS=OFF -DQUORVEL_WERROR=OFF -DQUORVEL_FUZZ=ON >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; exit 1; }
fi
cmake --build "$work/build" --target quorvel-mcp-fuzz -j3
mkdir -p "$work/corpus"
"$work/build/components/quorvel-mcp/quorvel-mcp-fuzz" -max_total_time="$seconds" \
  -rss_limit_mb=2048 -print_final_stats=1 "$work/corpus" "$seeds"
echo "fuzz smoke run passed"
