#!/usr/bin/env bash
# Builds everything and runs every test: host unit tests, boot tests under
# QEMU, and a short run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j "$jobs"

cmake -S . -B build-fuzz -G Ninja -DORVAN_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build-fuzz -j "$jobs"

# Fuzz runs first so that the closing lines are the main suite's summary.
status=0
ctest --test-dir build-fuzz -j "$jobs" --output-on-failure --no-tests=ignore || status=1
ctest --test-dir build -j "$jobs" --output-on-failure || status=1
exit $status
