#!/usr/bin/env python3
"""Boots the image on one entry path with a processor model that is not a
confidential guest's (no SEV and no TDX guest is running, whatever the model
announces) and checks that no path took a confidential-computing turn: the
sample kernel reports a good boot with a zero CC blob location, and nothing
on the console speaks of SEV, TDX or the GHCB.

Usage: cpu_models.py IMAGE PATH:CPU NAME=PATH ...

The NAME=PATH arguments name the test loaders: handover_loader,
compat_loader, protocol_loader_32 and protocol_loader_64."""
import os
import re
import shutil
import sys

import efi
from qemu_boot import QEMU_PASS, check, kernel_report, run_qemu

# What every confidential-computing message of the image names.
CC_MESSAGE = re.compile(r"SEV|TDX|TDVMCALL|GHCB")

def esp(work, files):
    """A FAT volume with each (name, source) of `files`."""
    root = f"{work}/esp"
    for name, source in files:
        os.makedirs(os.path.dirname(f"{root}/{name}"), exist_ok=True)
        shutil.copy(source, f"{root}/{name}")
    return ["-drive", f"format=raw,file=fat:rw:{root}"]


def efi_pe(image, work, a):
    firmware = efi.ovmf_x64(work)
    efi.boot_option(f"{work}/vars.fd", r"\EFI\BOOT\BOOTX64.EFI", "console=ttyS0")
    return firmware + esp(work, [("EFI/BOOT/BOOTX64.EFI", image)])


def efi_kernel(image, work, a):
    return efi.ovmf_x64(work) + ["-kernel", image, "-append", "console=ttyS0"]


def handover_64(image, work, a):
    return efi.ovmf_x64(work) + esp(work, [("EFI/BOOT/BOOTX64.EFI", a["handover_loader"]),
                                                ("orvan.efi", image)])


def mixed_mode(image, work, a):
    return efi.ovmf_ia32(work) + ["-kernel", image, "-append", "console=ttyS0"]


def compat(image, work, a):
    return efi.ovmf_ia32(work) + esp(work, [("EFI/BOOT/BOOTIA32.EFI", a["compat_loader"]),
                                                 ("orvan.efi", image)])


def protocol(width):
    def arguments(image, work, a):
        return ["-kernel", a[f"protocol_loader_{width}"], "-initrd", image, "-append", "console=ttyS0"]
    return arguments


def bios(image, work, a):
    return ["-kernel", image, "-append", "console=ttyS0"]


# path: (QEMU arguments, the loader tag the stub leaves in the block)
PATHS = {
    "efi-pe": (efi_pe, "EL64"),
    "efi-kernel": (efi_kernel, "EL64"),
    "handover-64": (handover_64, "EL64"),
    "mixed-mode": (mixed_mode, "EL32"),
    "compat": (compat, "EL32"),
    "protocol-32": (protocol(32), "none"),
    "protocol-64": (protocol(64), "none"),
    "bios": (bios, "none"),
}


CPUS = ("max", "EPYC-Rome")


def boot(path, cpu, image, work):
    arguments, tag = PATHS[path]
    # The kernel ends QEMU itself once its report is out.
    run = run_qemu(["-cpu", cpu] + arguments(image, work, efi.ARTEFACTS), lambda run: False)
    r = kernel_report(run.lines)
    check(run.status == QEMU_PASS and r.get("result") == "pass",
          f"QEMU status {run.status}, result={r.get('result')}")
    check(r.get("loader_tag") == tag, f"loader_tag={r.get('loader_tag')}, want {tag}")
    check(r.get("cc_blob_location") == "0x0", f"cc_blob_location={r.get('cc_blob_location')}")
    spoken = [line for line in run.lines if CC_MESSAGE.search(line)]
    check(not spoken, "confidential-computing messages: " + repr(spoken))


SCENARIOS = {f"{path}:{cpu}": (lambda image, work, path=path, cpu=cpu: boot(path, cpu, image, work))
             for path in PATHS for cpu in CPUS}


if __name__ == "__main__":
    sys.exit(efi.scenario_main(SCENARIOS, "cpu"))
