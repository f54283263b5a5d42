#!/usr/bin/env bash
# Builds the third-party libraries for the Windows target (x86_64-w64-mingw32, posix threads) from
# Debian's own sources, at the same versions as the host's packages, into a cache folder outside
# the clone. A warm run only checks the stamp.
#   scripts/windows-deps.sh                 build when missing, print the prefix
#   scripts/windows-deps.sh --print-prefix  print the prefix for this machine, build nothing
# QUORVEL_CACHE moves the cache (default ~/.cache/quorvel); JOBS caps the parallel compiles.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
triple=x86_64-w64-mingw32
cache="${QUORVEL_CACHE:-$HOME/.cache/quorvel}"

step_name="start"
step() {
  step_name="$1"
  echo "windows-deps: $1"
}
die() {
  echo "windows-deps: FAILED: $*" >&2
  exit 1
}
trap 'rc=$?; ((rc == 0)) || echo "windows-deps: FAILED at step: $step_name (exit $rc)" >&2' EXIT

# The key names everything that changes the built files: the host packages whose sources are
# built, the cross compiler, and this recipe.
host_packages=(libsqlite3-dev libre2-dev libutf8proc-dev googletest g++-mingw-w64-x86-64-posix)
versions="$(dpkg-query -W -f='${source:Package} ${source:Version}\n' "${host_packages[@]}" 2>&1)" ||
  die "host packages missing (run scripts/setup.sh windows): $versions"
recipe="$(cat "$here/windows-deps.sh" "$root/cmake/toolchain-mingw-w64.cmake" | sha256sum | cut -c1-12)"
key="$(printf '%s\n%s\n' "$versions" "$recipe" | sha256sum | cut -c1-16)"
prefix="$cache/windows-deps-$key"

if [[ "${1:-}" == --print-prefix ]]; then
  echo "$prefix"
  exit 0
fi

src_version() { awk -v p="$1" '$1 == p { print $2 }' <<<"$versions"; }

mkdir -p "$cache"
exec 9>"$cache/windows-deps.lock"
flock 9

if [[ -f "$prefix/.stamp" ]]; then
  echo "windows-deps: up to date"
  echo "windows-deps: prefix $prefix"
  exit 0
fi

jobs="${JOBS:-$(nproc)}"
work="$cache/windows-deps-$key.work"
stage="$cache/windows-deps-$key.partial"
rm -rf "$work" "$stage"
mkdir -p "$work" "$stage/include" "$stage/lib" "$stage/hostinc"
log="$work/build.log"
# Long tool output goes to the log; on failure its tail is shown.
run() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "step '$step_name': command failed: $*"
  fi
}

for tool in "$triple-gcc-posix" "$triple-g++-posix" tclsh python3 cmake ninja make patch dpkg-source; do
  command -v "$tool" >/dev/null || die "tool '$tool' not found (run scripts/setup.sh windows)"
done

step "source entries"
if ! grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list \
  /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
  # Mirror the binary entries so the sources match the installed packages' suites.
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/quorvel-src.sources
  else
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    cat >/etc/apt/sources.list.d/quorvel-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  echo "windows-deps: added /etc/apt/sources.list.d/quorvel-src.sources"
  run apt-get update -qq
elif [[ -z "$(apt-cache showsrc sqlite3 2>/dev/null)" ]]; then
  run apt-get update -qq
fi

step "download sources"
for p in sqlite3 re2 utf8proc; do
  v="$(src_version "$p")"
  [[ -n "$v" ]] || die "no host version for source package $p"
  # A stale source list is refreshed once before giving up.
  (cd "$work" && apt-get source --download-only "$p=$v" >>"$log" 2>&1) ||
    { apt-get update -qq >>"$log" 2>&1 && (cd "$work" && apt-get source --download-only "$p=$v" >>"$log" 2>&1); } ||
    die "apt-get source $p=$v failed (the host's version is no longer served? upgrade the host package)"
done
for dsc in "$work"/*.dsc; do
  run dpkg-source --no-check -x "$dsc" "$work/$(basename "$dsc" .dsc)"
done
sqlite_src="$(ls -d "$work"/sqlite3_*/)"
re2_src="$(ls -d "$work"/re2_*/)"
utf8proc_src="$(ls -d "$work"/utf8proc_*/)"

toolchain="$root/cmake/toolchain-mingw-w64.cmake"
cmake_cross() {
  run cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@"
}
export QUORVEL_WIN_DEPS="$stage" # keeps the toolchain file from looking up the prefix

step "sqlite3 $(src_version sqlite3)"
(
  cd "$sqlite_src"
  run ./configure --disable-tcl
  run make sqlite3.c
  # Debian's compile options (debian/rules and its configure switches), so both targets offer the
  # same SQL.
  run "$triple-gcc-posix" -O2 -fno-strict-aliasing -c sqlite3.c -o sqlite3.o \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 \
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION \
    -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 \
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
    -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB \
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 \
    -DSQLITE_ENABLE_MATH_FUNCTIONS
  run "$triple-ar" rcs "$stage/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$stage/include/"
) || exit 1

step "utf8proc $(src_version utf8proc)"
(
  cd "$utf8proc_src"
  run "$triple-gcc-posix" -O2 -DUTF8PROC_STATIC -c utf8proc.c -o utf8proc.o
  run "$triple-ar" rcs "$stage/lib/libutf8proc.a" utf8proc.o
  cp utf8proc.h "$stage/include/"
) || exit 1

step "re2 $(src_version re2)"
(
  cd "$re2_src"
  # The dfsg tarball drops the generated Unicode tables; Debian's patch regenerates them from the
  # unicode-data package.
  if [[ ! -f re2/unicode_groups.cc ]]; then
    patch="debian/patches/debian-unicode-data.patch"
    [[ -f "$patch" ]] || die "re2: $patch not found"
    if ! patch --dry-run -R -p1 <"$patch" >/dev/null 2>&1; then
      run patch -p1 -i "$patch"
    fi
    run make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_groups.cc re2/unicode_casefold.cc
  fi
  cmake_cross -S . -B "$work/re2-build" -DRE2_BUILD_TESTING=OFF
  run cmake --build "$work/re2-build" -j "$jobs"
  run cmake --install "$work/re2-build"
) || exit 1

step "googletest $(src_version googletest)"
cmake_cross -S /usr/src/googletest -B "$work/gtest-build" -DINSTALL_GTEST=ON
run cmake --build "$work/gtest-build" -j "$jobs"
run cmake --install "$work/gtest-build"

step "header-only libraries"
# Only these headers from the host; the host's /usr/include itself stays off the cross path.
for h in nlohmann asio asio.hpp spdlog fmt date; do
  [[ -e "/usr/include/$h" ]] || die "/usr/include/$h missing (run scripts/setup.sh linux)"
  ln -s "/usr/include/$h" "$stage/hostinc/$h"
done

printf '%s\nrecipe %s\n' "$versions" "$recipe" >"$stage/versions.txt"
touch "$stage/.stamp"
rm -rf "$prefix"
mv "$stage" "$prefix"
rm -rf "$work"
step_name="done"
echo "windows-deps: prefix $prefix"
