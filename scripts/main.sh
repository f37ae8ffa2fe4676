#!/usr/bin/env bash
# The main job: builds the image around the sample kernel proper and boots it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build
if [ -x scripts/boot.sh ]; then
    exec ./scripts/boot.sh "$@"
fi
