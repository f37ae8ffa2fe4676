#!/usr/bin/env bash
# The main job: builds the image around the sample kernel proper and boots it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# What this job boots and what a user runs on the image; the tests are
# test.sh's to build.
ninja -C build orvan_image_file sample_kernel payload_builder orvan_assembler orvan_inspector
if [ -x scripts/boot.sh ]; then
    exec ./scripts/boot.sh "$@"
fi
