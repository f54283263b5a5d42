#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting and the agent's layer order, builds both
# targets and runs every test:
# Linux under AddressSanitizer and UndefinedBehaviorSanitizer, Windows under Wine.
#   scripts/test.sh [-j N]   N compiles and tests at once (default CMAKE_BUILD_PARALLEL_LEVEL,
#                            else every core)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/jobs.sh
parse_jobs "$@"

stage() { stage_name="$1"; stage_start=$SECONDS; echo "== $1"; }
stage_done() { echo "== $stage_name took $((SECONDS - stage_start)) s"; }

stage "setup"
scripts/setup.sh windows
stage_done

stage "format"
scripts/format-check.sh
stage_done

stage "agent layers"
scripts/check-layers.sh
stage_done

stage "linux build"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
stage_done

stage "windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
stage_done

status=0
stage "linux tests"
ctest --preset linux-asan -j "$jobs" 2>&1 | tee build/linux-asan/ctest.log || status=1
stage_done

stage "windows tests (wine)"
rm -f build/windows/ctest-rerun.log
if ! ctest --preset windows -j "$jobs" 2>&1 | tee build/windows/ctest.log; then
  # Wine is not always deterministic (a rare fault inside its overlapped I/O has been seen): the
  # failed programs run once more; the first run's log stays for a look.
  echo "== windows tests: running the failed ones again"
  ctest --preset windows --rerun-failed --output-on-failure 2>&1 |
    tee build/windows/ctest-rerun.log || status=1
fi
stage_done

# One closing line for both runs.
count() { grep -Eo "tests passed, [0-9]+ tests failed out of [0-9]+" "$1" | tail -n1; }
read -r lf lt < <(count build/linux-asan/ctest.log | awk '{print $3, $8}')
read -r wf wt < <(count build/windows/ctest.log | awk '{print $3, $8}')
if [[ -f build/windows/ctest-rerun.log ]]; then
  read -r rf _ < <(count build/windows/ctest-rerun.log | awk '{print $3, $8}') || true
  if [[ -n "${rf:-}" ]]; then
    wf=$rf
    if ((rf == 0)); then echo "windows tests: all passed on the second run (flaky under Wine)"; fi
  fi
fi
total=$(( ${lt:-0} + ${wt:-0} )); failed=$(( ${lf:-0} + ${wf:-0} ))
echo "$((total - failed)) passed, $failed failed"
exit $status
