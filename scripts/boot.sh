#!/usr/bin/env bash
# Boots build/orvan.img under QEMU with 64-bit UEFI firmware (OVMF), as
# \EFI\BOOT\BOOTX64.EFI on a FAT drive. The firmware console and COM1 share
# the terminal; the sample kernel ends QEMU through isa-debug-exit (status 33
# when every self-check passed). Extra arguments go to QEMU.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
image=${ORVAN_IMAGE:-$root/build/orvan.img}
firmware=/usr/share/OVMF/OVMF_CODE_4M.fd
[ -f "$image" ] || { echo "boot.sh: no image at $image (build first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/esp/EFI/BOOT"
cp "$image" "$work/esp/EFI/BOOT/BOOTX64.EFI"
cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"

qemu-system-x86_64 -machine q35 -m 512 -nographic -no-reboot -net none \
    -drive if=pflash,format=raw,readonly=on,file="$firmware" \
    -drive if=pflash,format=raw,file="$work/vars.fd" \
    -drive format=raw,file=fat:rw:"$work/esp" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    "$@"
