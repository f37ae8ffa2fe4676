#!/usr/bin/env bash
# Boots build/orvan.img with the sample kernel proper under QEMU and 64-bit
# UEFI firmware (OVMF), as \EFI\BOOT\BOOTX64.EFI on a FAT drive, and prints
# the stub's messages and the kernel's COM1 report. The sample kernel ends
# QEMU through isa-debug-exit: status 33 when every self-check passed.
# Extra arguments go to QEMU.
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

status=0
timeout 300 qemu-system-x86_64 -machine q35 -m 512 -display none -no-reboot -net none \
    -drive if=pflash,format=raw,readonly=on,file="$firmware" \
    -drive if=pflash,format=raw,file="$work/vars.fd" \
    -drive format=raw,file=fat:rw:"$work/esp" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -serial file:"$work/com1.txt" -monitor none \
    "$@" || status=$?

# The firmware console draws with terminal escapes; the report is plain text.
sed -e 's/\x1b\[[0-9;=?]*[A-Za-z]//g' -e 's/\r//g' "$work/com1.txt" |
    grep -a -E '^EFI stub: |EFI stub: |^ORVAN-KERNEL|^[a-z0-9_]+=' || true
case $status in
    33) echo "boot.sh: the kernel proper ran and its self-checks passed"; exit 0 ;;
    35) echo "boot.sh: the kernel proper ran but a self-check failed" >&2; exit 1 ;;
    124) echo "boot.sh: time-out" >&2; exit 1 ;;
    *) echo "boot.sh: QEMU ended with status $status" >&2; exit 1 ;;
esac
