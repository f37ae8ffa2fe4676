#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine. Safe to run
# again: apt skips what is already there.
set -euo pipefail
packages=(
    build-essential cmake ninja-build g++ clang lld libclang-rt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    binutils xz-utils apt dpkg-dev python3
    qemu-system-x86 ovmf ovmf-ia32 seabios mtools dosfstools
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
