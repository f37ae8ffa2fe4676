#!/usr/bin/env python3
"""Boots the image under 64-bit OVMF, which runs with 4-level paging, on a
processor with 5-level paging: the kernel proper starts with 5 levels, or
with 4 when the command line says "no5lvl".

Usage: efi_paging.py IMAGE"""
import os
import sys
import tempfile

import efi
from efi import BootFailure, check


def boot(image, work, command_line):
    os.makedirs(work, exist_ok=True)
    run = efi.run_qemu(efi.ovmf_x64(work) + ["-cpu", "max", "-kernel", image, "-append", command_line],
                            efi.kernel_finished)
    return efi.check_report(run, "EL64", command_line)


def main():
    image = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        try:
            for line, levels in (("console=ttyS0", "5"), ("console=ttyS0 no5lvl", "4")):
                r = boot(image, f"{work}/{levels}", line)
                check(r.get("paging_levels") == levels, f"{line!r}: paging_levels={r.get('paging_levels')}")
        except BootFailure as failure:
            print(f"FAIL paging: {failure}")
            return 1
    print("PASS paging")
    return 0


if __name__ == "__main__":
    sys.exit(main())
