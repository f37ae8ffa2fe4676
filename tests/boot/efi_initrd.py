#!/usr/bin/env python3
"""Boots the image under QEMU and OVMF with an initial RAM disk and checks
the size and CRC-32 that the sample kernel reports for it, and the stub's
messages about where it came from; and a boot that must consume the
firmware's "RandomSeed" variable.

Usage: efi_initrd.py IMAGE SCENARIO"""
import os
import shutil
import struct
import sys
import uuid
import zlib

import efi
from efi import check, check_report, kernel_finished, ovmf_ia32, ovmf_x64, run_qemu

FROM_MEDIA = "EFI stub: Loaded initrd from ORVAN_EFI_INITRD_MEDIA_GUID device path"
FROM_OPTIONS = "EFI stub: Loaded initrd from command line option"
NO_SEED = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable"


def ram_disk(path, size, seed):
    """Deterministic bytes that are not one repeated block."""
    data = bytearray()
    value = seed
    while len(data) < size:
        value = (value * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        data += struct.pack("<Q", value)
    data = bytes(data[:size])
    with open(path, "wb") as f:
        f.write(data)
    return data


def check_seed_table(report, size):
    check(report.get("random_seed") == "present", f"random_seed={report.get('random_seed')}")
    check(report.get("random_seed_size") == hex(size),
          f"random_seed_size={report.get('random_seed_size')}, want {size:#x}")


def check_initrd(report, data):
    check(int(report["initrd_size"], 16) == len(data), f"initrd_size={report['initrd_size']}, want {len(data):#x}")
    want = f"0x{zlib.crc32(data) & 0xFFFFFFFF:08x}"
    check(report["initrd_checksum"] == want, f"initrd_checksum={report['initrd_checksum']}, want {want}")


# The x64 firmware names the RAM disk in the load options as well; the
# LoadFile2 handle wins over that argument.
FIRMWARE_ARGUMENT = " initrd=initrd"


def scenario_kernel(image, work):
    """-kernel/-initrd: the firmware offers the RAM disk through LoadFile2."""
    data = ram_disk(f"{work}/initrd.img", 3 * 1024 * 1024 + 123, 1)
    line = "console=ttyS0 efi=debug"
    run = run_qemu(ovmf_x64(work) + ["-kernel", image, "-initrd", f"{work}/initrd.img", "-append", line],
                   kernel_finished)
    check_initrd(check_report(run, "EL64", line + FIRMWARE_ARGUMENT), data)
    check(FROM_MEDIA in run.stub_lines(), "stub lines: " + repr(run.stub_lines()))


def scenario_ia32(image, work):
    """The same under 32-bit firmware, through the mixed-mode calls."""
    data = ram_disk(f"{work}/initrd.img", 1024 * 1024 + 7, 2)
    line = "console=ttyS0 efi=debug"
    run = run_qemu(ovmf_ia32(work) + ["-kernel", image, "-initrd", f"{work}/initrd.img", "-append", line],
                   kernel_finished)
    check_initrd(check_report(run, "EL32", line, loader_id="0xb0"), data)
    check(FROM_MEDIA in run.stub_lines(), "stub lines: " + repr(run.stub_lines()))


def scenario_noinitrd(image, work):
    """noinitrd: the offered RAM disk is not taken."""
    ram_disk(f"{work}/initrd.img", 4096, 3)
    line = "console=ttyS0 noinitrd efi=debug"
    run = run_qemu(ovmf_x64(work) + ["-kernel", image, "-initrd", f"{work}/initrd.img", "-append", line],
                   kernel_finished)
    report = check_report(run, "EL64", line + FIRMWARE_ARGUMENT)
    check(int(report["initrd_size"], 16) == 0, f"initrd_size={report['initrd_size']}")
    check(report["initrd_checksum"] == "none", f"initrd_checksum={report['initrd_checksum']}")
    check(not any("initrd" in line for line in run.stub_lines()), "stub lines: " + repr(run.stub_lines()))


def scenario_files(image, work):
    """\\EFI\\BOOT\\BOOTX64.EFI with two "initrd=" files on its own volume,
    and an RNG device for the seed table."""
    esp = f"{work}/esp"
    os.makedirs(f"{esp}/EFI/BOOT")
    os.makedirs(f"{esp}/boot")
    shutil.copy(image, f"{esp}/EFI/BOOT/BOOTX64.EFI")
    first = ram_disk(f"{esp}/boot/a.img", 2 * 1024 * 1024 + 5, 4)
    second = ram_disk(f"{esp}/b.img", 70000, 5)
    line = r"console=ttyS0 initrd=\boot\a.img initrd=/b.img efi=debug"
    firmware = ovmf_x64(work)
    efi.add_variables(f"{work}/vars.fd", [
        ("Boot0000", efi.EFI_GLOBAL_VARIABLE,
         efi.load_option("orvan", r"\EFI\BOOT\BOOTX64.EFI", line.encode("utf-16-le"))),
        ("BootOrder", efi.EFI_GLOBAL_VARIABLE, struct.pack("<H", 0)),
    ])
    run = run_qemu(firmware + ["-device", "virtio-rng-pci", "-drive", f"format=raw,file=fat:rw:{esp}"],
                   kernel_finished)
    # The report spells the backslash as an escape.
    report = check_report(run, "EL64", line.replace("\\", "\\x5c"))
    check_initrd(report, first + second)
    stub = run.stub_lines()
    check(FROM_OPTIONS in stub, "stub lines: " + repr(stub))
    check(NO_SEED not in stub, "no seed with an RNG device: " + repr(stub))
    # 32 bytes from the RNG protocol, nothing from a variable.
    check_seed_table(report, 32)


RANDOM_SEED_CONFIG_GUID = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")


def live_variables(vars_file):
    """Names of the variables of an OVMF store that are still in force."""
    with open(vars_file, "rb") as f:
        data = f.read()
    store = struct.unpack_from("<H", data, 0x30)[0]
    authenticated = uuid.UUID(bytes_le=bytes(data[store:store + 16])) == efi.AUTH_VARIABLE_STORE
    header_size = 60 if authenticated else 32
    pos, names = store + 28, []
    while pos + header_size <= len(data) and struct.unpack_from("<H", data, pos)[0] == 0x55AA:
        state = data[pos + 2]
        name_size, data_size = struct.unpack_from("<II", data, pos + (36 if authenticated else 8))
        name = data[pos + header_size:pos + header_size + name_size].decode("utf-16-le").rstrip("\0")
        if state == efi.VAR_ADDED:
            names.append(name)
        pos = (pos + header_size + name_size + data_size + 3) & ~3
    return names


def scenario_seed_variable(image, work):
    """A "RandomSeed" variable is consumed by the boot."""
    line = "console=ttyS0"
    firmware = ovmf_x64(work)
    efi.add_variables(f"{work}/vars.fd", [("RandomSeed", RANDOM_SEED_CONFIG_GUID, bytes(range(32)))])
    check("RandomSeed" in live_variables(f"{work}/vars.fd"), "the store does not hold the seed")
    run = run_qemu(firmware + ["-kernel", image, "-append", line], kernel_finished)
    report = check_report(run, "EL64", line)
    check(NO_SEED not in run.stub_lines(), "stub lines: " + repr(run.stub_lines()))
    # The processor has no random-number instruction and there is no RNG
    # device: the variable's 32 bytes are all the table holds.
    check_seed_table(report, 32)
    check("RandomSeed" not in live_variables(f"{work}/vars.fd"), "the seed variable is still in the store")


SCENARIOS = {
    "seed_variable": scenario_seed_variable,
    "kernel": scenario_kernel,
    "ia32": scenario_ia32,
    "noinitrd": scenario_noinitrd,
    "files": scenario_files,
}


if __name__ == "__main__":
    sys.exit(efi.scenario_main(SCENARIOS, "initrd"))
