#!/usr/bin/env bash
# Configures the clang tree of the libFuzzer targets once and builds the given targets in it, in
# one go. scripts/fuzz-smoke.sh then runs them.
#   fuzz-build.sh <source tree> <work folder> <target>...
# CMAKE_BUILD_PARALLEL_LEVEL sets the parallel compiles (default 3).
set -euo pipefail
src="$1"; work="$2"; shift 2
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
cmake --build "$work/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target "$@"
echo "fuzz targets built: $*"
