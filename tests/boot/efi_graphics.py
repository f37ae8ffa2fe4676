#!/usr/bin/env python3
"""Boots the image under OVMF with a standard VGA adapter and checks
that the kernel proper's screen record describes the adapter's graphics
output framebuffer, in the mode the command line asked for.

Usage: efi_graphics.py IMAGE"""
import os
import sys
import tempfile

import efi
from efi import BootFailure, check


def boot(image, work, vga, command_line, firmware=efi.ovmf_x64, tag="EL64", loader_id="0x21"):
    os.makedirs(work, exist_ok=True)
    run = efi.run_qemu(firmware(work) + vga + ["-kernel", image, "-append", command_line],
                            efi.kernel_finished)
    return efi.check_report(run, tag, command_line, loader_id)


def main():
    image = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        try:
            r = boot(image, f"{work}/std", ["-vga", "std"], "console=ttyS0 video=efifb:800x600")
            check(r.get("display_kind") == "0x70", f"display_kind={r.get('display_kind')}, want 0x70")
            check((r.get("fb_width"), r.get("fb_height")) == ("800", "600"),
                  f"fb {r.get('fb_width')}x{r.get('fb_height')}, want 800x600")
            check(int(r.get("fb_base", "0x0"), 16) != 0, "no framebuffer base")

            # Mixed mode reads the 32-bit forms of the same records.
            r = boot(image, f"{work}/ia32", ["-vga", "std"], "console=ttyS0 video=efifb:800x600",
                     efi.ovmf_ia32, "EL32", "0xb0")
            check((r.get("display_kind"), r.get("fb_width"), r.get("fb_height")) == ("0x70", "800", "600"),
                  f"32-bit firmware: {r.get('display_kind')} {r.get('fb_width')}x{r.get('fb_height')}")
            check(int(r.get("fb_base", "0x0"), 16) != 0, "32-bit firmware: no framebuffer base")

            r = boot(image, f"{work}/none", ["-vga", "none"], "console=ttyS0")
            check(r.get("display_kind") == "0x0", f"display_kind={r.get('display_kind')} without an adapter")
            check(r.get("fb_base") == "0x0", f"fb_base={r.get('fb_base')} without an adapter")
        except BootFailure as failure:
            print(f"FAIL gop: {failure}")
            return 1
    print("PASS gop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
