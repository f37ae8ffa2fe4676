#!/usr/bin/env bash
# Builds the image again from a copy of the source tree under another path,
# in another build folder, and compares it byte for byte with the image of
# the build that runs the test:
#
#   reproducible_build.sh image ROOT BUILD WORK BUILD_TYPE
#   reproducible_build.sh wrap  ROOT BUILD WORK BUILD_TYPE
#
# "image" builds the whole image, sample kernel included, from scratch.
# "wrap" runs scripts/wrap-kernel.sh twice on the build's sample kernel, from
# two copies of the tree, and compares the two wraps with each other and,
# when the build is of the type the script builds, with the build's image.
set -euo pipefail
mode=$1 root=$2 build=$3 work=$4 build_type=$5
zstd="$build/_deps/zstd-1.5.7"

# A copy of the tree as it stands, without any build folder in it; the
# depth of the path differs from the original's on purpose.
copy_tree() {
    local dest=$1
    rm -rf "$dest"
    mkdir -p "$dest"
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        tar -C "$root" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$dest" -xf -
}

# The zstd source goes into a build folder's dependency area, so no build
# here fetches it again.
give_zstd() {
    mkdir -p "$1/_deps"
    cp -a "$zstd" "$1/_deps/"
}

same() {
    if cmp "$1" "$2"; then
        echo "identical: $1 and $2"
    else
        echo "$(cmp -l "$1" "$2" | wc -l) bytes differ between $1 and $2" >&2
        return 1
    fi
}

case $mode in
image)
    copy_tree "$work/elsewhere/src"
    rm -rf "$work/other-build"
    give_zstd "$work/other-build"
    cmake -S "$work/elsewhere/src" -B "$work/other-build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
    ninja -C "$work/other-build" orvan_image_file >/dev/null
    same "$build/orvan.img" "$work/other-build/orvan.img"
    ;;
wrap)
    kernel="$build/kernel/sample_kernel.elf"
    status=0
    for copy in first second/one/level/deeper; do
        copy_tree "$work/$copy/src"
        give_zstd "$work/$copy/src/build-wrap"
        "$work/$copy/src/scripts/wrap-kernel.sh" "$kernel" "$work/$copy/wrapped.img" >/dev/null
    done
    same "$work/first/wrapped.img" "$work/second/one/level/deeper/wrapped.img" || status=1
    # The wrap builds RelWithDebInfo: of that type, the same kernel must give
    # the build's own image.
    if [ "$build_type" = RelWithDebInfo ]; then
        same "$build/orvan.img" "$work/first/wrapped.img" || status=1
    fi
    exit $status
    ;;
*)
    echo "usage: reproducible_build.sh image|wrap ROOT BUILD WORK BUILD_TYPE" >&2
    exit 2
    ;;
esac
