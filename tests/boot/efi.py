#!/usr/bin/env python3
"""Boots the image under QEMU and UEFI firmware and checks what the sample
kernel proper reports on COM1 and what the stub printed on the firmware
console (which OVMF also sends to the serial port): the PE entry, -kernel,
the handover entries and mixed mode, KASLR, a corrupted payload, Secure Boot,
initial RAM disks and the seed variable, the screen record, the paging depth
and an emulated TPM's event log.

Usage: efi.py IMAGE SCENARIO [NAME=PATH ...]

The NAME=PATH arguments name further build outputs that a scenario needs
(the handover loader, say); they are in ARTEFACTS."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib

import qemu_boot
from qemu_boot import QEMU_PASS, REPORT_BEGIN, BootFailure, check, kernel_report

OVMF = "/usr/share/OVMF"
# The test key and certificate that Debian's OVMF enrols in its snakeoil
# variable store, and the key's pass phrase.
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASS = "snakeoil"

ARTEFACTS = {}

EFI_GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
AUTH_VARIABLE_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
# A variable's state byte in the store: the firmware clears bits as a
# variable goes from written to replaced.
VAR_ADDED = 0x3F
VAR_DELETED = 0x3D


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
    """Appends NV variables to an OVMF variable store. A variable of the same
    name and vendor that the store already holds is marked deleted, as the
    firmware marks a variable it replaces."""
    wanted = {((name + "\0").encode("utf-16-le"), guid.bytes_le) for name, guid, _ in variables}
    with open(vars_file, "r+b") as f:
        data = bytearray(f.read())
        header_length = struct.unpack_from("<H", data, 0x30)[0]
        store = header_length
        store_guid = uuid.UUID(bytes_le=bytes(data[store:store + 16]))
        authenticated = store_guid == AUTH_VARIABLE_STORE
        pos = store + 28
        header_size = 60 if authenticated else 32
        sizes_at, guid_at = (36, 44) if authenticated else (8, 16)
        while struct.unpack_from("<H", data, pos)[0] == 0x55AA:
            name_size, data_size = struct.unpack_from("<II", data, pos + sizes_at)
            name = bytes(data[pos + header_size:pos + header_size + name_size])
            vendor = bytes(data[pos + guid_at:pos + guid_at + 16])
            if data[pos + 2] == VAR_ADDED and (name, vendor) in wanted:
                data[pos + 2] = VAR_DELETED
            pos = (pos + header_size + name_size + data_size + 3) & ~3
        for name, guid, value in variables:
            encoded_name = (name + "\0").encode("utf-16-le")
            attributes = 7  # non-volatile, boot-service and runtime access
            if authenticated:
                header = struct.pack("<HBBIQ16sIII16s", 0x55AA, VAR_ADDED, 0, attributes, 0, bytes(16), 0,
                                     len(encoded_name), len(value), guid.bytes_le)
            else:
                header = struct.pack("<HBBIII16s", 0x55AA, VAR_ADDED, 0, attributes, len(encoded_name), len(value),
                                     guid.bytes_le)
            record = header + encoded_name + value
            data[pos:pos + len(record)] = record
            pos = (pos + len(record) + 3) & ~3
        f.seek(0)
        f.write(data)


# --- Running QEMU ---------------------------------------------------------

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


def ovmf_secure_boot(work):
    """64-bit firmware whose variable store enrols the snakeoil certificate
    and has Secure Boot on; its variables need SMM to be written."""
    shutil.copy(f"{OVMF}/OVMF_VARS_4M.snakeoil.fd", f"{work}/vars.fd")
    return ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF}/OVMF_CODE_4M.snakeoil.fd",
            "-drive", f"if=pflash,format=raw,file={work}/vars.fd"]


def boot_option(vars_file, path, command_line=""):
    """Makes the boot manager start `path` first, with the command line as its
    load options."""
    add_variables(vars_file, [
        ("Boot0000", EFI_GLOBAL_VARIABLE, load_option("orvan", path, command_line.encode("utf-16-le"))),
        ("BootOrder", EFI_GLOBAL_VARIABLE, struct.pack("<H", 0)),
    ])


def kernel_finished(lines):
    # The kernel ends QEMU itself through isa-debug-exit after its report.
    return False


# --- What a good boot looks like ------------------------------------------

def check_report(run, tag, command_line, loader_id="0x21", secure_boot_state="2"):
    """The fields every good EFI boot shows. No firmware here has Secure Boot
    on unless the caller says so, and no guest is a confidential one."""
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
    check(r.get("secure_boot_state") == secure_boot_state,
          f"secure_boot_state={r.get('secure_boot_state')}, want {secure_boot_state}")
    check(r.get("cc_blob_location") == "0x0", f"cc_blob_location={r.get('cc_blob_location')}")
    return r


def returned_to_firmware(marker):
    """A run is over once the line with `marker` has come and the boot
    manager has gone on after it (it goes on with its next option, or says
    it has none)."""
    def done(lines):
        at = [i for i, line in enumerate(lines) if marker in line]
        return bool(at) and any("BdsDxe" in line or "Shell" in line for line in lines[at[0] + 1:])
    return done


def scenario_bootx64(image, work):
    """\\EFI\\BOOT\\BOOTX64.EFI started by the boot manager with load options."""
    command_line = "console=ttyS0 orvan.test=bootx64 quiet"
    esp = f"{work}/esp/EFI/BOOT"
    os.makedirs(esp)
    shutil.copy(image, f"{esp}/BOOTX64.EFI")
    firmware = ovmf_x64(work)
    boot_option(f"{work}/vars.fd", r"\EFI\BOOT\BOOTX64.EFI", command_line)
    run = run_qemu(firmware + ["-drive", f"format=raw,file=fat:rw:{work}/esp"], kernel_finished)
    check_report(run, "EL64", command_line)


def scenario_kernel(image, work):
    """-kernel/-append under 64-bit OVMF, with a network card whose option
    ROM the firmware holds beside the display adapter's."""
    command_line = "console=ttyS0 orvan.test=kernel"
    run = run_qemu(ovmf_x64(work) + ["-device", "e1000", "-kernel", image, "-append", command_line],
                   kernel_finished)
    r = check_report(run, "EL64", command_line)
    # Neither an RNG device nor a seed variable: no seed table.
    check(r.get("random_seed") == "none", f"random_seed={r.get('random_seed')}")
    # One record per device with a ROM, in the firmware's handle order; the
    # adapter (1234:1111) and the card (8086:100e) sit on bus 0.
    roms = r.get("pci_roms", "").split(",")
    devices = sorted(rom.partition("@")[0] for rom in roms)
    check(devices == ["1234:1111", "8086:100e"], f"pci_roms={r.get('pci_roms')}")
    check(r.get("pci_rom_records") == "2", f"pci_rom_records={r.get('pci_rom_records')}")
    check(r.get("pci_rom_images") == "yes", "an option-ROM record does not hold a ROM image")
    for rom in roms:
        location, _, size = rom.partition("@")[2].partition("/")
        check(location.startswith("0000:00:"), f"{rom}: not on bus 0 of segment 0")
        check(0 < int(size, 16) <= 0x1000000, f"{rom}: ROM size")


def scenario_handover(image, work, command_line="console=ttyS0 orvan.test=handover", secure_boot_state="1"):
    """The handover loader as \\EFI\\BOOT\\BOOTX64.EFI: it lays the image out in
    memory that holds stale bytes past the file, builds the block from the
    image's header with a command line, a RAM disk and a secure-boot state
    of its own, and enters the 64-bit handover entry. The stub takes all
    three from the block and leaves the header copy as the loader made it."""
    esp = f"{work}/esp"
    os.makedirs(f"{esp}/EFI/BOOT")
    shutil.copy(ARTEFACTS["handover_loader"], f"{esp}/EFI/BOOT/BOOTX64.EFI")
    shutil.copy(image, f"{esp}/orvan.efi")
    initrd = bytes((i * 13 + 5) & 0xFF for i in range(70001))
    if command_line:
        with open(f"{esp}/cmdline", "w") as f:
            f.write(command_line)
        with open(f"{esp}/initrd", "wb") as f:
            f.write(initrd)
    if secure_boot_state:
        with open(f"{esp}/secure_boot_state", "w") as f:
            f.write(secure_boot_state)
    run = run_qemu(ovmf_x64(work) + ["-drive", f"format=raw,file=fat:rw:{esp}"], kernel_finished)
    # Without a state of the loader's the stub asks the firmware: Secure Boot
    # is off here.
    r = check_report(run, "EL64", command_line, loader_id="0xff", secure_boot_state=secure_boot_state or "2")
    check(r.get("header_signature") == "HdrS", f"header_signature={r.get('header_signature')}")
    check(r.get("protocol_revision") == "0x20f", f"protocol_revision={r.get('protocol_revision')}")
    if command_line:
        check(r.get("initrd_size") == hex(len(initrd)), f"initrd_size={r.get('initrd_size')}")
        want = f"0x{zlib.crc32(initrd):08x}"
        check(r.get("initrd_checksum") == want, f"initrd_checksum={r.get('initrd_checksum')}, want {want}")
    else:
        check(r.get("command_line_address") == "0x0", f"command_line_address={r.get('command_line_address')}")
        check(r.get("initrd_size") == "0x0", f"initrd_size={r.get('initrd_size')}")
    check(run.stub_lines() == [], "stub lines: " + repr(run.stub_lines()))


def scenario_handover_bare(image, work):
    """The handover loader with nothing of its own in the block: no command
    line, no RAM disk, secure-boot state 0."""
    scenario_handover(image, work, command_line="", secure_boot_state="")


def signed_image(image, work):
    """The image signed with the snakeoil key; sbverify must accept it."""
    key = f"{work}/snakeoil.key"
    signed = f"{work}/signed.efi"
    for command in (
            ["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASS}", "-out", key],
            ["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, image],
            ["sbverify", "--cert", SNAKEOIL_CERT, signed]):
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        check(done.returncode == 0, f"{' '.join(command)}: {done.stdout}{done.stderr}")
    return signed


def secure_boot_esp(work, image):
    esp = f"{work}/esp"
    os.makedirs(f"{esp}/EFI/BOOT")
    shutil.copy(image, f"{esp}/EFI/BOOT/BOOTX64.EFI")
    firmware = ovmf_secure_boot(work)
    boot_option(f"{work}/vars.fd", r"\EFI\BOOT\BOOTX64.EFI", "console=ttyS0 efi=debug")
    return firmware + ["-drive", f"format=raw,file=fat:rw:{esp}"]


def scenario_secure_boot(image, work):
    """The signed image as \\EFI\\BOOT\\BOOTX64.EFI under firmware with Secure
    Boot on: the firmware verifies and starts it, and the stub reports the
    state as enabled."""
    run = run_qemu(secure_boot_esp(work, signed_image(image, work)), kernel_finished)
    check_report(run, "EL64", "console=ttyS0 efi=debug", secure_boot_state="3")
    check("EFI stub: UEFI Secure Boot is enabled." in run.stub_lines(), "stub lines: " + repr(run.stub_lines()))


def scenario_secure_boot_unsigned(image, work):
    """The unsigned image under the same firmware: refused before it runs."""
    refused = 'BdsDxe: failed to load Boot0000 "orvan"'
    run = run_qemu(secure_boot_esp(work, image), returned_to_firmware(refused))
    check(any(refused in line and line.endswith(": Access Denied") for line in run.lines),
          "the firmware did not refuse the image:\n" + "\n".join(run.lines[-20:]))
    check(run.stub_lines() == [] and REPORT_BEGIN not in run.lines, "the image ran")


def scenario_ia32(image, work):
    """-kernel/-append under 32-bit OVMF: the 32-bit handover entry."""
    command_line = "console=ttyS0 orvan.test=ia32"
    run = run_qemu(ovmf_ia32(work) + ["-kernel", image, "-append", command_line], kernel_finished)
    # The firmware's loader builds the block and names itself in it.
    check_report(run, "EL32", command_line, loader_id="0xb0")


# --- The compat loader under 32-bit OVMF -------------------------------------
# \EFI\BOOT\BOOTIA32.EFI starts \orvan.efi through its compat entry and says
# what the entry returned; the firmware console and the kernel's report share
# COM1.

COMPAT_RETURNED = "compat entry returned "
GDT_FULL = "EFI stub: ERROR: Firmware GDT is full, no selector left for 64-bit code"


def compat_boot(image, work, done, cpu="max", gdt_request=None):
    """`gdt_request`, when given, becomes \gdt.txt: the descriptor table the
    loader hands the entry instead of the firmware's."""
    esp = f"{work}/esp"
    os.makedirs(f"{esp}/EFI/BOOT")
    shutil.copy(ARTEFACTS["compat_loader"], f"{esp}/EFI/BOOT/BOOTIA32.EFI")
    shutil.copy(image, f"{esp}/orvan.efi")
    if gdt_request is not None:
        with open(f"{esp}/gdt.txt", "w") as f:
            f.write(gdt_request)
    return run_qemu(ovmf_ia32(work) + ["-cpu", cpu, "-m", "1024",
                                       "-drive", f"format=raw,file=fat:rw:{esp}"], done)


def compat_returned(run):
    """The text after "compat entry returned " up to the end of its line."""
    statuses = [line[line.index(COMPAT_RETURNED) + len(COMPAT_RETURNED):]
                for line in run.lines if COMPAT_RETURNED in line]
    return statuses[0] if statuses else "(the entry did not return)"


def entry_returns(image_of, cpu, status):
    def scenario(image, work):
        run = compat_boot(image_of(image), work, lambda lines: any(COMPAT_RETURNED in line for line in lines), cpu)
        got = compat_returned(run)
        check(got == status, f"the entry returned {got}, want {status}:\n" + "\n".join(run.lines[-20:]))
    return scenario


# The fixture's entry checks its arguments and its placement and answers
# 0x600dc0de when all hold; the real entry refuses a processor without long
# mode before touching anything.
scenario_compat_fixture = entry_returns(lambda image: ARTEFACTS["compat_fixture"], "max", "0x600dc0de")
scenario_compat_no_long_mode = entry_returns(lambda image: image, "qemu32", "0x80000003")


def compat_kernel_report(run):
    r = kernel_report(run.lines)
    check(r.get("loader_tag") == "EL32", f"loader_tag={r.get('loader_tag')}, want EL32")
    check(r.get("result") == "pass", f"result={r.get('result')}")


def scenario_compat(image, work):
    """The image starts the kernel in mixed mode."""
    compat_kernel_report(compat_boot(image, work, kernel_finished))


# The long-mode descriptor goes behind the firmware's whole descriptors:
# half a descriptor at the end is dropped, and a table of all 8192 slots
# leaves no selector for it, which the image says before it gives up.
def scenario_compat_gdt_partial(image, work):
    compat_kernel_report(compat_boot(image, work, kernel_finished, gdt_request="partial"))


def scenario_compat_gdt_full(image, work):
    run = compat_boot(image, work, lambda lines: any(GDT_FULL in line for line in lines), gdt_request="full")
    check(any(GDT_FULL in line for line in run.lines), "no refusal:\n" + "\n".join(run.lines[-20:]))
    check(REPORT_BEGIN not in run.lines, "the kernel ran")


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

    # The boot manager goes on with its next option once Exit returned to it.
    moved_on = returned_to_firmware(wanted[1])
    run = run_qemu(ovmf_x64(work) + ["-kernel", broken, "-append", "console=ttyS0"], moved_on)
    stub = run.stub_lines()
    check(wanted[0] in stub and wanted[1] in stub, "stub messages missing: " + repr(stub))
    check(stub.index(wanted[0]) < stub.index(wanted[1]), "stub messages out of order")
    check("ORVAN-KERNEL-REPORT BEGIN" not in run.lines, "the kernel ran")
    check(moved_on(run.lines), "the firmware did not go on after Exit")


# --- Initial RAM disks and the seed variable ------------------------------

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


def scenario_initrd_kernel(image, work):
    """-kernel/-initrd: the firmware offers the RAM disk through LoadFile2."""
    data = ram_disk(f"{work}/initrd.img", 3 * 1024 * 1024 + 123, 1)
    line = "console=ttyS0 efi=debug"
    run = run_qemu(ovmf_x64(work) + ["-kernel", image, "-initrd", f"{work}/initrd.img", "-append", line],
                   kernel_finished)
    check_initrd(check_report(run, "EL64", line + FIRMWARE_ARGUMENT), data)
    check(FROM_MEDIA in run.stub_lines(), "stub lines: " + repr(run.stub_lines()))


def scenario_initrd_ia32(image, work):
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


def scenario_initrd_files(image, work):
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
    add_variables(f"{work}/vars.fd", [
        ("Boot0000", EFI_GLOBAL_VARIABLE,
         load_option("orvan", r"\EFI\BOOT\BOOTX64.EFI", line.encode("utf-16-le"))),
        ("BootOrder", EFI_GLOBAL_VARIABLE, struct.pack("<H", 0)),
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
    authenticated = uuid.UUID(bytes_le=bytes(data[store:store + 16])) == AUTH_VARIABLE_STORE
    header_size = 60 if authenticated else 32
    pos, names = store + 28, []
    while pos + header_size <= len(data) and struct.unpack_from("<H", data, pos)[0] == 0x55AA:
        state = data[pos + 2]
        name_size, data_size = struct.unpack_from("<II", data, pos + (36 if authenticated else 8))
        name = data[pos + header_size:pos + header_size + name_size].decode("utf-16-le").rstrip("\0")
        if state == VAR_ADDED:
            names.append(name)
        pos = (pos + header_size + name_size + data_size + 3) & ~3
    return names


def scenario_seed_variable(image, work):
    """A "RandomSeed" variable is consumed by the boot."""
    line = "console=ttyS0"
    firmware = ovmf_x64(work)
    add_variables(f"{work}/vars.fd", [("RandomSeed", RANDOM_SEED_CONFIG_GUID, bytes(range(32)))])
    check("RandomSeed" in live_variables(f"{work}/vars.fd"), "the store does not hold the seed")
    run = run_qemu(firmware + ["-kernel", image, "-append", line], kernel_finished)
    report = check_report(run, "EL64", line)
    check(NO_SEED not in run.stub_lines(), "stub lines: " + repr(run.stub_lines()))
    # The processor has no random-number instruction and there is no RNG
    # device: the variable's 32 bytes are all the table holds.
    check_seed_table(report, 32)
    check("RandomSeed" not in live_variables(f"{work}/vars.fd"), "the seed variable is still in the store")


# --- The screen record and the paging depth -------------------------------

def boot_kernel(image, work, extra, command_line, firmware=ovmf_x64, tag="EL64", loader_id="0x21"):
    """-kernel/-append with further QEMU arguments; returns the report."""
    os.makedirs(work, exist_ok=True)
    run = run_qemu(firmware(work) + extra + ["-kernel", image, "-append", command_line], kernel_finished)
    return check_report(run, tag, command_line, loader_id)


def scenario_gop(image, work):
    """A standard VGA adapter: the kernel proper's screen record describes
    its graphics output framebuffer, in the mode the command line asked for;
    without an adapter the record stays empty."""
    r = boot_kernel(image, f"{work}/std", ["-vga", "std"], "console=ttyS0 video=efifb:800x600")
    check(r.get("display_kind") == "0x70", f"display_kind={r.get('display_kind')}, want 0x70")
    check((r.get("fb_width"), r.get("fb_height")) == ("800", "600"),
          f"fb {r.get('fb_width')}x{r.get('fb_height')}, want 800x600")
    check(int(r.get("fb_base", "0x0"), 16) != 0, "no framebuffer base")

    # Mixed mode reads the 32-bit forms of the same records.
    r = boot_kernel(image, f"{work}/ia32", ["-vga", "std"], "console=ttyS0 video=efifb:800x600", ovmf_ia32,
                    "EL32", "0xb0")
    check((r.get("display_kind"), r.get("fb_width"), r.get("fb_height")) == ("0x70", "800", "600"),
          f"32-bit firmware: {r.get('display_kind')} {r.get('fb_width')}x{r.get('fb_height')}")
    check(int(r.get("fb_base", "0x0"), 16) != 0, "32-bit firmware: no framebuffer base")

    r = boot_kernel(image, f"{work}/none", ["-vga", "none"], "console=ttyS0")
    check(r.get("display_kind") == "0x0", f"display_kind={r.get('display_kind')} without an adapter")
    check(r.get("fb_base") == "0x0", f"fb_base={r.get('fb_base')} without an adapter")


def scenario_paging(image, work):
    """64-bit OVMF runs with 4-level paging, on a processor with 5-level
    paging: the kernel proper starts with 5 levels, or with 4 when the
    command line says "no5lvl"."""
    for line, levels in (("console=ttyS0", "5"), ("console=ttyS0 no5lvl", "4")):
        r = boot_kernel(image, f"{work}/{levels}", ["-cpu", "max"], line)
        check(r.get("paging_levels") == levels, f"{line!r}: paging_levels={r.get('paging_levels')}")


# --- An emulated TPM ------------------------------------------------------

SOCKET_WAIT = 30  # seconds for swtpm to open its control socket


def start_tpm(work):
    """swtpm in the background; returns the process and QEMU's arguments."""
    state = f"{work}/tpm"
    os.makedirs(state)
    sock = f"{work}/swtpm.sock"
    tpm = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                            "--ctrl", f"type=unixio,path={sock}"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + SOCKET_WAIT
    while not os.path.exists(sock):
        if tpm.poll() is not None:
            raise BootFailure("swtpm ended: " + tpm.stdout.read().decode(errors="replace"))
        if time.monotonic() > deadline:
            tpm.kill()
            raise BootFailure("swtpm opened no socket")
        time.sleep(0.05)
    return tpm, ["-chardev", f"socket,id=chrtpm,path={sock}",
                 "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"]


def scenario_tpm(image, work):
    """-kernel/-initrd/-append with a swtpm TPM 2.0: the kernel proper finds
    the stub's copy of the event log, and in it both measurements."""
    with open(f"{work}/initrd.img", "wb") as f:
        f.write(bytes(range(256)) * 64)
    line = "console=ttyS0 efi=debug"
    tpm, devices = start_tpm(work)
    try:
        run = run_qemu(ovmf_x64(work) + devices +
                       ["-kernel", image, "-initrd", f"{work}/initrd.img", "-append", line], kernel_finished)
    finally:
        tpm.kill()
        tpm.wait()
    # The x64 firmware names the RAM disk in the load options as well.
    r = check_report(run, "EL64", line + " initrd=initrd")
    check(r.get("tpm_event_log") == "present", f"tpm_event_log={r.get('tpm_event_log')}")
    check(r.get("tpm_event_log_version") == "2", f"tpm_event_log_version={r.get('tpm_event_log_version')}")
    check(int(r["tpm_event_log_size"], 16) > 0, f"tpm_event_log_size={r['tpm_event_log_size']}")
    check(r.get("tpm_initrd_event") == "yes", "no RAM disk event in the copied log")
    check(r.get("tpm_load_options_event") == "yes", "no load-options event in the copied log")
    check("EFI stub: Measured initrd data into PCR 9" in run.stub_lines(), "stub lines: " + repr(run.stub_lines()))


SCENARIOS = {
    "bootx64": scenario_bootx64,
    "kernel": scenario_kernel,
    "ia32": scenario_ia32,
    "kaslr": scenario_kaslr,
    "corrupt": scenario_corrupt,
    "handover": scenario_handover,
    "handover_bare": scenario_handover_bare,
    "secure_boot": scenario_secure_boot,
    "secure_boot_unsigned": scenario_secure_boot_unsigned,
    "initrd_kernel": scenario_initrd_kernel,
    "initrd_ia32": scenario_initrd_ia32,
    "noinitrd": scenario_noinitrd,
    "initrd_files": scenario_initrd_files,
    "seed_variable": scenario_seed_variable,
    "gop": scenario_gop,
    "paging": scenario_paging,
    "tpm": scenario_tpm,
    "compat": scenario_compat,
    "compat_fixture": scenario_compat_fixture,
    "compat_no_long_mode": scenario_compat_no_long_mode,
    "compat_gdt_partial": scenario_compat_gdt_partial,
    "compat_gdt_full": scenario_compat_gdt_full,
}


def scenario_main(scenarios, title=""):
    """Runs the scenario that the command line names (IMAGE SCENARIO
    [NAME=PATH ...], the pairs going into ARTEFACTS) in a work folder of its
    own; the exit status says whether it held."""
    image, name = sys.argv[1], sys.argv[2]
    ARTEFACTS.update(argument.split("=", 1) for argument in sys.argv[3:])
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
