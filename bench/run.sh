#!/usr/bin/env bash
# Builds the benchmarks if needed and runs every one found in <build>/bench
# with its default arguments, printing their reports.
#
#   bench/run.sh                 # build dir: ./build beside this folder
#   BUILD_DIR=/path bench/run.sh # another build dir (configured if new)
#   JOBS=1 bench/run.sh          # parallel compile jobs (default 2)
#
# Benchmarks measure and report; none asserts a time. The exit status is
# non-zero only when a build fails or a benchmark cannot run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-2}"

if [[ ! -f "$build/build.ninja" ]]; then
  echo "== configuring $build (RelWithDebInfo)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
echo "== building the benchmarks in $build"
ninja -C "$build" -j"$jobs" benchmarks

status=0
found=0
while IFS= read -r -d '' bench; do
  found=1
  echo
  echo "== $(basename "$bench")"
  rc=0
  "$bench" || rc=$?
  if [[ $rc -ne 0 ]]; then
    echo "== $(basename "$bench") failed (exit status $rc)" >&2
    status=1
  fi
done < <(find "$build/bench" -maxdepth 1 -type f -perm -u+x -print0 | sort -z)

if [[ $found -eq 0 ]]; then
  echo "no benchmark found in $build/bench" >&2
  exit 1
fi
exit $status
