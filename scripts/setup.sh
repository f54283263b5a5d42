#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine (run as root).
#   scripts/setup.sh linux     packages for the Linux build and tests
#   scripts/setup.sh windows   also the mingw-w64 toolchain, Wine and the Windows libraries
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

linux_packages=(
  cmake ninja-build g++ ccache pkg-config git
  libsqlite3-dev nlohmann-json3-dev libasio-dev libspdlog-dev libfmt-dev libre2-dev
  libutf8proc-dev libhowardhinnant-date-dev libcurl4-openssl-dev libssl-dev ca-certificates
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libbenchmark-dev sqlite3 python3
  clang-15 clang-format lld
)
windows_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 xvfb
  dpkg-dev tcl unicode-data xz-utils
)

want=("${linux_packages[@]}")
if [[ "${1:-linux}" == windows ]]; then
  want+=("${windows_packages[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  # Without root, apt-get ends in its lock error; say what is needed instead of trying.
  if ((EUID != 0)); then
    echo "setup: installing ${missing[*]} needs root: run this as root, or install them first" \
      "with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || { echo "setup: apt-get update failed" >&2; exit 1; }
  if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/quorvel-apt.log 2>&1; then
    tail -n 30 /tmp/quorvel-apt.log >&2
    echo "setup: installing packages failed: ${missing[*]}" >&2
    exit 1
  fi
fi

if [[ "${1:-linux}" == windows ]]; then
  "$here/windows-deps.sh"
fi
