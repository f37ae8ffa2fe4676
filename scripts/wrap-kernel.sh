#!/usr/bin/env bash
# Builds an Orvan image around any kernel proper:
#
#   scripts/wrap-kernel.sh KERNEL_ELF OUTPUT [RELOCATION_TABLE]
#
# KERNEL_ELF is an x86-64 ELF64 executable linked with --emit-relocs (or give
# its ready relocation table as the third argument). The image is built in
# its own folder, build-wrap/, so the main build keeps the sample kernel.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: wrap-kernel.sh KERNEL_ELF OUTPUT [RELOCATION_TABLE]" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
kernel=$(realpath "$1")
output=$2
relocations=""
[ $# -eq 3 ] && relocations=$(realpath "$3")
build="$root/build-wrap"

# The zstd source the main build already fetched serves this one too.
if [ -d "$root/build/_deps/zstd-1.5.7" ] && [ ! -d "$build/_deps/zstd-1.5.7" ]; then
    mkdir -p "$build/_deps"
    cp -a "$root/build/_deps/zstd-1.5.7" "$build/_deps/"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORVAN_KERNEL_ELF="$kernel" -DORVAN_KERNEL_RELOCATIONS="$relocations" > /dev/null
ninja -C "$build" orvan_image_file
cp "$build/orvan.img" "$output"
echo "wrap-kernel.sh: $output"
