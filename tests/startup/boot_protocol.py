#!/usr/bin/env python3
"""Boots the image through its boot-protocol entries under QEMU (no firmware
beyond SeaBIOS, which only starts the multiboot loader) and checks the sample
kernel's report on COM1.

Usage: boot_protocol.py IMAGE LOADER_DIR SCENARIO [IMAGE_ELF]

IMAGE_ELF, the linked protected-mode image, names where the halt loop lies.

The run ends when the report is complete, QEMU exits, or the time-out passes;
nothing waits a fixed time."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from qemu_boot import (QEMU_PASS, REPORT_BEGIN, REPORT_END, TIMEOUT, BootFailure, connect_monitor, fail_if,
                       guest_bytes, kernel_report, mismatches, qemu_command, run_qemu)

INITRD = bytes((i * 7 + 3) & 0xFF for i in range(48 * 1024))

# scenario: (loader, processor, command line, expected paging levels, output address with nokaslr)
SCENARIOS = {
    "entry32": ("32", "qemu64", "nokaslr console=ttyS0", "4", "0x1000000"),
    "entry64": ("64", "qemu64", "nokaslr console=ttyS0", "4", "0x1000000"),
    "entry32-5level": ("32", "max", "nokaslr", "5", "0x1000000"),
    "entry64-5level": ("64", "max", "console=ttyS0", "5", None),
    "5level-refused": ("64", "max", "nokaslr no5lvl", "4", "0x1000000"),
    # Already aligned and above 16 MiB: the output stays where the image is.
    "entry32-high": ("32-high", "qemu64", "nokaslr", "4", "0x3000000"),
    # Above 16 MiB but off the 2 MiB grid: the output is rounded up.
    "entry64-unaligned": ("64-unaligned", "qemu64", "nokaslr", "4", "0x3200000"),
}

# Bytes of the relocated copy that the run must leave as loaded.
COPY_SAMPLE = 512


def relocated_copy(image, output_address):
    """Where the decompressor path must have put the copy of the image, by
    the header's numbers: at the end of the buffer that required_buffer_size
    reserves from the output address. Returns the address of the code right
    behind the copy's payload, which nothing writes, and the file's bytes
    there."""
    with open(image, "rb") as f:
        data = f.read()
    payload_start, payload_size = struct.unpack_from("<II", data, 0x248)
    (buffer_size,) = struct.unpack_from("<I", data, 0x260)
    (size_of_image,) = struct.unpack_from("<I", data, 0x58 + 0x38)
    destination = output_address + buffer_size - (size_of_image - 0x5000)
    behind = payload_start + payload_size
    return destination + behind, data[0x5000 + behind:0x5000 + behind + COPY_SAMPLE]


def halt_loop_offset(image_elf):
    listing = subprocess.run(["nm", image_elf], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "entry_halt_loop":
            return int(parts[0], 16)
    raise BootFailure("no entry_halt_loop in " + image_elf)


def halts_without_long_mode(image, loader, image_elf):
    """A processor without long mode: the 32-bit entry must stop in its halt
    loop, in its own code segment with paging still off, and print nothing.
    QEMU's monitor is asked for the registers until the processor halts."""
    with tempfile.TemporaryDirectory() as tmp:
        monitor_path = os.path.join(tmp, "monitor")
        command = qemu_command(["-cpu", "qemu32", "-kernel", loader, "-initrd", image, "-append", "nokaslr"],
                               monitor="unix:%s,server,nowait" % monitor_path, exit_device=False)
        qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        try:
            monitor = connect_monitor(monitor_path, deadline, qemu)
            answer = ""
            while True:
                if time.monotonic() > deadline:
                    raise BootFailure("the processor never halted; last registers:\n" + answer)
                monitor.sendall(b"info registers\n")
                answer = ""
                while "EFER=" not in answer:
                    answer += monitor.recv(65536).decode("latin-1")
                if "HLT=1" in answer and re.search(r"CS =0008 ", answer):
                    break
            eip = int(re.search(r"EIP=([0-9a-f]+)", answer).group(1), 16)
            cr0 = int(re.search(r"CR0=([0-9a-f]+)", answer).group(1), 16)
        finally:
            qemu.kill()
            qemu.wait()
            output = qemu.stdout.read().decode("latin-1")
    problems = []
    halt_loop = 0x100000 + halt_loop_offset(image_elf)
    # HLT is one byte; EIP stops after it, or on it again after a wake-up.
    if eip not in (halt_loop, halt_loop + 1, halt_loop + 3):
        problems.append("halted at EIP=%#x, not in the halt loop at %#x" % (eip, halt_loop))
    if cr0 & 0x80000000:
        problems.append("paging was turned on: CR0=%#x" % cr0)
    if "ORVAN" in output:
        problems.append("something was printed:\n" + output[-2000:])
    if problems:
        raise BootFailure("\n".join(problems))
    print("halted at %#x, CR0=%#x" % (eip, cr0))


def main():
    image, loader_dir, scenario = sys.argv[1:4]
    if scenario == "no-long-mode":
        halts_without_long_mode(image, os.path.join(loader_dir, "boot_loader_32.bin"), sys.argv[4])
        return
    width, cpu, cmdline, levels, output_address = SCENARIOS[scenario]
    loader = os.path.join(loader_dir, "boot_loader_%s.bin" % width)
    with tempfile.TemporaryDirectory() as tmp:
        initrd = os.path.join(tmp, "initrd.img")
        with open(initrd, "wb") as f:
            f.write(INITRD)
        arguments = ["-cpu", cpu, "-kernel", loader, "-initrd", image + "," + initrd, "-append", cmdline]
        done = lambda run: REPORT_END.encode() in run.data
        if output_address:
            # The kernel halts after its report; the monitor then reads the
            # copy where the entries' arithmetic must have put it.
            copy_address, copy_expected = relocated_copy(image, int(output_address, 16))
            found = {}
            monitor_path = os.path.join(tmp, "monitor")
            read_copy = lambda deadline: found.setdefault("copy", guest_bytes(
                connect_monitor(monitor_path, deadline), copy_address, COPY_SAMPLE))
            run = run_qemu(arguments, done, monitor="unix:%s,server,nowait" % monitor_path, exit_device=False,
                           before_stop=read_copy)
        else:
            run = run_qemu(arguments, done, exits_when_done=True)
    output = run.text()
    lines = output.split("\n")
    report = kernel_report(lines)
    expected = {
        "result": "pass",
        "paging_levels": levels,
        "interrupts": "off",
        "header_signature": "HdrS",
        "loader_tag": "none",
        "loader_id": "0xff",
        "e820_sane": "yes",
        "e820_covers_kernel": "yes",
        "initrd_size": hex(len(INITRD)),
        "initrd_checksum": "0x%08x" % zlib.crc32(INITRD),
    }
    if output_address:
        # Loaded at 1 MiB with 2 MiB alignment the output is raised to 16 MiB.
        expected["physical_load_address"] = output_address
        expected["virtual_offset"] = "0x0"
        expected["randomised_placement"] = "no"
    problems = mismatches(report, expected)
    if not report.get("command_line", "").endswith(cmdline):
        problems.append("command_line=%r" % report.get("command_line"))
    if not output_address and run.status != QEMU_PASS:
        problems.append("QEMU status %s" % run.status)
    if output_address and found.get("copy") != copy_expected:
        problems.append("the image's copy is not at %#x (the end of its buffer): found %s" %
                        (copy_address, found.get("copy", b"")[:16].hex()))
    fail_if(problems, output)
    print("\n".join(lines[lines.index(REPORT_BEGIN):]))


if __name__ == "__main__":
    main()
