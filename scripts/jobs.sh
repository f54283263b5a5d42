# Sourced by run.sh and test.sh: how many compiles and tests run at once. `-j N` (or `--jobs N`)
# wins, then CMAKE_BUILD_PARALLEL_LEVEL, then every core. The count is exported, so the builds
# nested in the tests (the fuzz tree) and the Windows libraries follow it too.
parse_jobs() {
  jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  while (($# > 0)); do
    case "$1" in
      -j | --jobs)
        (($# >= 2)) || { echo "$0: $1 needs a number" >&2; exit 2; }
        jobs="$2"
        shift 2
        ;;
      -j*) jobs="${1#-j}"; shift ;;
      --jobs=*) jobs="${1#--jobs=}"; shift ;;
      *)
        echo "usage: $0 [-j N]" >&2
        exit 2
        ;;
    esac
  done
  if [[ ! "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$0: the job count must be a whole number above 0, not '$jobs'" >&2
    exit 2
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL="$jobs" JOBS="$jobs"
}
