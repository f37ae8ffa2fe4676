#!/usr/bin/env python3
"""Boots the image under QEMU and UEFI firmware and checks what the sample
kernel proper reports on COM1 and what the stub printed on the firmware
console (which OVMF also sends to the serial port).

Usage: efi_boot.py IMAGE SCENARIO"""
import os
import shutil
import struct
import sys
import tempfile
import uuid

import qemu_boot
from qemu_boot import QEMU_PASS, BootFailure, check, kernel_report

OVMF = "/usr/share/OVMF"

EFI_GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
AUTH_VARIABLE_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")


# --- Firmware variables ---------------------------------------------------

def load_option(description, file_path, optional_data):
    """EFI_LOAD_OPTION with a file-path-only device path, which the boot
    manager resolves on every file system it knows."""
    path = (file_path + "\0").encode("utf-16-le")
    node = struct.pack("<BBH", 4, 4, 4 + len(path)) + path
    end = struct.pack("<BBH", 0x7F, 0xFF, 4)
    paths = node + end
    return (struct.pack("<IH", 1, len(paths)) + (description + "\0").encode("utf-16-le") + paths +
            optional_data)


def add_variables(vars_file, variables):
    """Appends NV variables to an empty OVMF variable store."""
    with open(vars_file, "r+b") as f:
        data = bytearray(f.read())
        header_length = struct.unpack_from("<H", data, 0x30)[0]
        store = header_length
        store_guid = uuid.UUID(bytes_le=bytes(data[store:store + 16]))
        authenticated = store_guid == AUTH_VARIABLE_STORE
        pos = store + 28
        header_size = 60 if authenticated else 32
        while struct.unpack_from("<H", data, pos)[0] == 0x55AA:
            name_size, data_size = struct.unpack_from("<II", data, pos + (36 if authenticated else 8))
            pos = (pos + header_size + name_size + data_size + 3) & ~3
        for name, guid, value in variables:
            encoded_name = (name + "\0").encode("utf-16-le")
            attributes = 7  # non-volatile, boot-service and runtime access
            if authenticated:
                header = struct.pack("<HBBIQ16sIII16s", 0x55AA, 0x3F, 0, attributes, 0, bytes(16), 0,
                                     len(encoded_name), len(value), guid.bytes_le)
            else:
                header = struct.pack("<HBBIII16s", 0x55AA, 0x3F, 0, attributes, len(encoded_name), len(value),
                                     guid.bytes_le)
            record = header + encoded_name + value
            data[pos:pos + len(record)] = record
            pos = (pos + len(record) + 3) & ~3
        f.seek(0)
        f.write(data)


# --- Running QEMU -----------------------------------------------------------

class Run(qemu_boot.Run):
    def stub_lines(self):
        return [line[line.index("EFI stub: "):] for line in self.lines if "EFI stub: " in line]


def run_qemu(arguments, done):
    """Runs QEMU until it exits, `done(lines)` is true, or the time-out."""
    return qemu_boot.run_qemu(arguments, lambda run: done(run.lines), into=Run())


def ovmf_x64(work):
    shutil.copy(f"{OVMF}/OVMF_VARS_4M.fd", f"{work}/vars.fd")
    return ["-machine", "q35",
            "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF}/OVMF_CODE_4M.fd",
            "-drive", f"if=pflash,format=raw,file={work}/vars.fd"]


def ovmf_ia32(work):
    # The 32-bit build is the Secure-Boot-capable one; its empty variable
    # store keeps Secure Boot off.
    shutil.copy(f"{OVMF}/OVMF32_VARS_4M.fd", f"{work}/vars.fd")
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF}/OVMF32_CODE_4M.secboot.fd",
            "-drive", f"if=pflash,format=raw,file={work}/vars.fd"]


def kernel_finished(lines):
    # The kernel ends QEMU itself through isa-debug-exit after its report.
    return False


# --- What a good boot looks like ------------------------------------------------

def check_report(run, tag, command_line, loader_id="0x21"):
    r = kernel_report(run.lines)
    check(run.status == QEMU_PASS, f"kernel self-checks failed (QEMU status {run.status}): {r}")
    check(r.get("result") == "pass", f"result={r.get('result')}")
    check(r.get("loader_tag") == tag, f"loader_tag={r.get('loader_tag')}, want {tag}")
    check(r.get("loader_id") == loader_id, f"loader_id={r.get('loader_id')}, want {loader_id}")
    check(r.get("command_line") == command_line, f"command_line={r.get('command_line')!r}, want {command_line!r}")
    check(r.get("e820_sane") == "yes" and r.get("e820_covers_kernel") == "yes", "E820 table")
    check(r.get("reloc64") == "ok" and r.get("reloc32") == "ok", "relocations")
    check(int(r["physical_load_address"], 16) % 0x200000 == 0, "physical address not 2 MiB aligned")
    check(int(r["physical_load_address"], 16) >= 0x1000000, "physical address below 16 MiB")
    check(int(r["virtual_offset"], 16) % 0x200000 == 0, "virtual offset not 2 MiB aligned")
    return r


def scenario_bootx64(image, work):
    """\\EFI\\BOOT\\BOOTX64.EFI started by the boot manager with load options."""
    command_line = "console=ttyS0 orvan.test=bootx64 quiet"
    esp = f"{work}/esp/EFI/BOOT"
    os.makedirs(esp)
    shutil.copy(image, f"{esp}/BOOTX64.EFI")
    firmware = ovmf_x64(work)
    add_variables(f"{work}/vars.fd", [
        ("Boot0000", EFI_GLOBAL_VARIABLE,
         load_option("orvan", r"\EFI\BOOT\BOOTX64.EFI", command_line.encode("utf-16-le"))),
        ("BootOrder", EFI_GLOBAL_VARIABLE, struct.pack("<H", 0)),
    ])
    run = run_qemu(firmware + ["-drive", f"format=raw,file=fat:rw:{work}/esp"], kernel_finished)
    check_report(run, "EL64", command_line)


def scenario_kernel(image, work):
    """-kernel/-append under 64-bit OVMF."""
    command_line = "console=ttyS0 orvan.test=kernel"
    run = run_qemu(ovmf_x64(work) + ["-kernel", image, "-append", command_line], kernel_finished)
    check_report(run, "EL64", command_line)


def scenario_ia32(image, work):
    """-kernel/-append under 32-bit OVMF: the 32-bit handover entry."""
    command_line = "console=ttyS0 orvan.test=ia32"
    run = run_qemu(ovmf_ia32(work) + ["-kernel", image, "-append", command_line], kernel_finished)
    # The firmware's loader builds the block and names itself in it.
    check_report(run, "EL32", command_line, loader_id="0xb0")


def scenario_kaslr(image, work):
    """Random placement differs between boots; nokaslr takes the lowest slot."""
    def boot(extra):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        line = "console=ttyS0" + extra
        run = run_qemu(ovmf_x64(work) + ["-cpu", "max", "-device", "virtio-rng-pci",
                                         "-kernel", image, "-append", line], kernel_finished)
        return check_report(run, "EL64", line)

    first, second = boot(""), boot("")
    for r in (first, second):
        check(r["randomised_placement"] == "yes", "randomised_placement not set")
    check(first["physical_load_address"] != second["physical_load_address"], "same physical address twice")
    check(first["virtual_address"] != second["virtual_address"], "same virtual address twice")
    fixed = boot(" nokaslr")
    check(fixed["randomised_placement"] == "no", "randomised_placement set with nokaslr")
    check(fixed["virtual_address"] == "0xffffffff81000000", f"virtual_address={fixed['virtual_address']}")
    lowest = int(fixed["physical_load_address"], 16)
    check(lowest <= min(int(first["physical_load_address"], 16), int(second["physical_load_address"], 16)),
          "nokaslr slot is not the lowest")
    again = boot(" nokaslr")
    check(again["physical_load_address"] == fixed["physical_load_address"], "nokaslr slot changed")


def scenario_corrupt(image, work):
    """A flipped byte in the payload: the stub reports and returns to the firmware."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    start, size = struct.unpack_from("<II", data, 0x248)
    data[0x5000 + start + size // 2] ^= 0x40
    broken = f"{work}/broken.efi"
    with open(broken, "wb") as f:
        f.write(data)
    wanted = ["EFI stub: ERROR: Failed to decompress kernel", "EFI stub: ERROR: efi_stub_entry() failed!"]

    def moved_on(lines):
        stub = [i for i, line in enumerate(lines) if wanted[1] in line]
        # The boot manager goes on with its next option once Exit returned to it.
        return bool(stub) and any("BdsDxe" in line or "Shell" in line for line in lines[stub[0] + 1:])

    run = run_qemu(ovmf_x64(work) + ["-kernel", broken, "-append", "console=ttyS0"], moved_on)
    stub = run.stub_lines()
    check(wanted[0] in stub and wanted[1] in stub, "stub messages missing: " + repr(stub))
    check(stub.index(wanted[0]) < stub.index(wanted[1]), "stub messages out of order")
    check("ORVAN-KERNEL-REPORT BEGIN" not in run.lines, "the kernel ran")
    check(moved_on(run.lines), "the firmware did not go on after Exit")


SCENARIOS = {
    "bootx64": scenario_bootx64,
    "kernel": scenario_kernel,
    "ia32": scenario_ia32,
    "kaslr": scenario_kaslr,
    "corrupt": scenario_corrupt,
}


def scenario_main(scenarios, title=""):
    """Runs the scenario that the command line names (IMAGE SCENARIO) in a
    work folder of its own; the exit status says whether it held."""
    image, name = sys.argv[1], sys.argv[2]
    label = f"{title} {name}".strip()
    with tempfile.TemporaryDirectory() as work:
        try:
            run_dir = os.path.join(work, "run")
            os.makedirs(run_dir)
            scenarios[name](image, run_dir)
        except BootFailure as failure:
            print(f"FAIL {label}: {failure}")
            return 1
    print(f"PASS {label}")
    return 0


if __name__ == "__main__":
    sys.exit(scenario_main(SCENARIOS))
