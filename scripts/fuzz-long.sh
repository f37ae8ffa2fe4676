#!/usr/bin/env bash
# Runs every fuzz target of the clang fuzz build for a while (default 300 s
# each) with the corpus directories of its short CTest run.
# Usage: fuzz-long.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
cd "$root"
cmake -S . -B build-fuzz -G Ninja -DORVAN_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build-fuzz
# The work directories the short runs write new inputs into.
ctest --test-dir build-fuzz -L fuzz -R "^fuzzdir\\." >/dev/null
status=0
# The short run's command line, with the run count swapped for a time limit.
while read -r command; do
  command=$(sed -E "s/-runs=[0-9]+/-max_total_time=${seconds}/" <<<"$command")
  echo "== $command"
  eval "$command" || status=1
done < <(ctest --test-dir build-fuzz -N -V -L fuzz | sed -n 's/^[0-9]*: Test command: \(.*-runs=.*\)$/\1/p')
exit $status
