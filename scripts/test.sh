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
rm -f build/windows/ctest-rerun.log build/windows/ctest-first-output.log
if ! ctest --preset windows -j "$jobs" 2>&1 | tee build/windows/ctest.log; then
  # Wine is not always deterministic (a rare fault inside its overlapped I/O has been seen): the
  # failed programs run once more; the first run's log stays for a look, with each program's
  # output.
  cp build/windows/Testing/Temporary/LastTest.log build/windows/ctest-first-output.log 2>/dev/null || true
  echo "== windows tests: running the failed ones again"
  ctest --preset windows --rerun-failed --output-on-failure 2>&1 |
    tee build/windows/ctest-rerun.log || status=1
fi
# The tests end the shared prefix's server; those of the programs' own prefixes end a few seconds
# after their last program. None is left for whoever runs this script to wait on.
for prefix in build/windows/wineprefix*/; do
  scripts/wine-run.sh --prefix "${prefix%/}" --stop
done
stage_done

# ctest's own summary of a run: "<failed> <total>"
counts() { grep -Eo "tests passed, [0-9]+ tests failed out of [0-9]+" "$1" | tail -n1 | awk '{print $3, $8}'; }
# The tests a run lists after its summary as "(Skipped)" or as failed, one name a line.
listed() {  # listed <ctest output> skipped|failed
  awk -v want="$2" '
    /^The following tests did not run:/ { in_list = (want == "skipped"); next }
    /^The following tests FAILED:/ { in_list = (want == "failed"); next }
    /^[^ \t]/ { in_list = 0 }
    in_list && /^[ \t]+[0-9]+ - / {
      line = $0
      sub(/^[ \t]+[0-9]+ - /, "", line)
      kind = line
      sub(/ \([^()]*\)$/, "", line)
      if (want == "failed" || kind ~ /\(Skipped\)$/) print line
    }' "$1"
}
# Why each skipped test skipped, from the full output ctest kept of the run that skipped it:
# GoogleTest's message after "Skipped", else the script's last line.
skip_reasons() {  # skip_reasons <ctest's full output> <ctest output>
  local name
  listed "$2" skipped | while IFS= read -r name; do
    awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); mine = ($0 == name); next }
      mine && /^<end of output>/ { mine = 0 }
      mine && after_skip { reason = $0; after_skip = 0 }
      mine && /: Skipped$/ { after_skip = 1 }
      mine && NF && !/^(Output:|-+)$/ { last = $0 }
      END { print "skipped: " name ": " (reason != "" ? reason : last) }
    ' "$1" 2>/dev/null || echo "skipped: $name"
  done
}

read -r lf lt < <(counts build/linux-asan/ctest.log) || true
ls_=$(listed build/linux-asan/ctest.log skipped | wc -l)
skip_reasons build/linux-asan/Testing/Temporary/LastTest.log build/linux-asan/ctest.log
read -r wf wt < <(counts build/windows/ctest.log) || true
ws=$(listed build/windows/ctest.log skipped | wc -l)
# A rerun writes its own full output over the first run's, which skipped the tests.
windows_output=build/windows/Testing/Temporary/LastTest.log
[[ -f build/windows/ctest-rerun.log ]] && windows_output=build/windows/ctest-first-output.log
skip_reasons "$windows_output" build/windows/ctest.log
if [[ -f build/windows/ctest-rerun.log ]]; then
  read -r rf _ < <(counts build/windows/ctest-rerun.log) || true
  if [[ -n "${rf:-}" ]]; then
    wf=$rf
    # A flake that grows shows here: each program that passed only the second time, with the
    # cases that failed the first time.
    listed build/windows/ctest.log failed | while IFS= read -r name; do
      listed build/windows/ctest-rerun.log failed | grep -qxF "$name" && continue
      cases=$(awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); mine = ($0 == name); next }
        mine && /^\[  FAILED  \] [A-Za-z_][A-Za-z0-9_\/]*\.[A-Za-z0-9_\/]+$/ { print $4 }
      ' build/windows/ctest-first-output.log 2>/dev/null | sort -u | paste -sd, - | sed 's/,/, /g')
      echo "windows tests passed only on the rerun: $name${cases:+ ($cases)}"
    done
  fi
fi

# One closing line for both runs, after the whole time.
skipped=$(( ls_ + ws ))
failed=$(( ${lf:-0} + ${wf:-0} ))
passed=$(( ${lt:-0} + ${wt:-0} - skipped - failed ))
echo "== total time: $((SECONDS / 60)) min $((SECONDS % 60)) s"
echo "$passed passed, $skipped skipped, $failed failed"
exit $status
