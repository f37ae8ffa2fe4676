#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine. Safe to run
# again: apt skips what is already there.
set -euo pipefail
packages=(
    build-essential cmake ninja-build g++ clang lld libclang-rt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # 32-bit test programs: the compiler's 32-bit libraries and GoogleTest's
    # sources, built for that width.
    g++-multilib googletest
    libzydis-dev  # an independent instruction decoder that only a test links
    binutils xz-utils apt dpkg-dev python3
    git  # the reproducible-build test copies the tree that git tracks
    qemu-system-x86 ovmf ovmf-ia32 seabios mtools dosfstools swtpm sbsigntool openssl
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
    $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
    # sudo resets the environment, so the front-end setting goes through env.
    # A newly started machine may still be running its own package updates.
    # Recommendations stay out: QEMU's alone would bring in video codecs and
    # desktop libraries that no build or boot here uses.
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}"
fi
