#!/usr/bin/env python3
"""Boots the image through its boot-protocol entries under QEMU (no firmware
beyond SeaBIOS, which only starts the multiboot loader) and checks the sample
kernel's report on COM1.

Usage: protocol.py IMAGE LOADER_DIR SCENARIO [IMAGE_ELF]

IMAGE_ELF, the linked protected-mode image, names where the halt loop lies.

The run ends when the report is complete, QEMU exits, or the time-out passes;
nothing waits a fixed time."""
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from qemu_boot import (QEMU_PASS, REPORT_BEGIN, REPORT_END, TIMEOUT, BootFailure, Run, check, connect_monitor,
                       fail_if, guest_bytes, kernel_report, mismatches, qemu_command, run_qemu)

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
    # Careless loaders (protocol_loader.S): each must still end in the kernel's
    # report, never in a silent triple fault or a hang.
    "unmapped-chain": ("64-unmapped-chain", "qemu64", "earlyprintk=serial", "4", None),
    "no-buffer-size": ("32-no-buffer-size", "qemu64", "nokaslr earlyprintk=serial", "4", "0x1000000"),
    "no-buffer-size-high": ("32-high-no-buffer-size", "qemu64", "nokaslr earlyprintk=serial", "4", "0x3000000"),
    # An alignment of 1.5 MiB counts as 2 MiB: the image at 48.5 MiB gives
    # an output at 50 MiB, not at the 48.5 MiB that 1.5 MiB would.
    "odd-alignment": ("32-odd-alignment", "qemu64", "nokaslr earlyprintk=serial", "4", "0x3200000"),
    # The only usable page below 1 MiB cannot hold the 5-level trampoline.
    "first-ram-page-only": ("32-first-ram-page", "max", "nokaslr earlyprintk=serial", "5", "0x1000000"),
    "bss-fill": ("64-bss-fill", "qemu64", "earlyprintk=serial", "4", None),
}

# Four small areas above 4 GiB and a fifth over nearly all memory below it:
# no choice can honour all five, so none is made.
MEMMAP_AREAS = ("memmap=1M$0x100000000,1M$0x110000000,1M$0x120000000,1M$0x130000000 "
                "memmap=0xBF000000$0x1000000")
MEMMAP_BOOTS = 10
PHYSICAL_CHOICE_SKIPPED = "Physical KASLR disabled: no suitable memory region!"
NMI_REPORT = "Spurious early NMIs ignored: 1"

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


def memmap_overflow(image, loader):
    """Every boot keeps the kernel at the output address of the entries,
    16 MiB, with the warning that the physical choice was skipped."""
    cmdline = "earlyprintk=serial " + MEMMAP_AREAS
    places = []
    for _ in range(MEMMAP_BOOTS):
        run = run_qemu(["-m", "4G", "-cpu", "qemu64", "-kernel", loader, "-initrd", image, "-append", cmdline],
                       lambda run: REPORT_END.encode() in run.data, exits_when_done=True)
        output = run.text()
        report = kernel_report(output.split("\n"))
        places.append(report.get("physical_load_address"))
        fail_if(mismatches(report, {"result": "pass", "physical_load_address": "0x1000000",
                                    "randomised_placement": "yes"}), output)
        fail_if([] if PHYSICAL_CHOICE_SKIPPED in output else ["no warning that the choice was skipped"], output)
    print("kernel placed at: " + " ".join(places))


def symbol_address(image_elf, name):
    listing = subprocess.run(["nm", "-C", image_elf], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[2].split("(")[0] == name:
            return int(parts[0], 16)
    raise BootFailure("no %s in %s" % (name, image_elf))


def gdb_packet(sock, data):
    """Sends one remote-protocol packet and returns the reply's data."""
    sock.sendall(("$%s#%02x" % (data, sum(data.encode()) & 0xFF)).encode())
    reply = b""
    while True:
        reply += sock.recv(4096)
        start = reply.find(b"$")
        if start >= 0 and b"#" in reply[start:] and len(reply) >= reply.index(b"#", start) + 3:
            sock.sendall(b"+")
            return reply[start + 1:reply.index(b"#", start)].decode("latin-1")


def nmi_during_extraction(image, loader, image_elf):
    """Stops the processor where the relocated copy starts unpacking the
    kernel (a breakpoint through QEMU's debugger stub), injects an NMI from
    the QEMU monitor there, and lets the boot finish: the decompressor
    reports the NMI and the kernel still starts."""
    with open(image, "rb") as f:
        header = f.read(0x264)
    required_buffer = int.from_bytes(header[0x260:0x264], "little")
    # Loaded at 1 MiB with 2 MiB alignment: A = 16 MiB, D at the buffer's end.
    copy = 0x1000000 + required_buffer - symbol_address(image_elf, "image_memory_end")
    unpack = copy + symbol_address(image_elf, "unpack_kernel_image")
    with tempfile.TemporaryDirectory() as tmp:
        initrd = os.path.join(tmp, "initrd.img")
        with open(initrd, "wb") as f:
            f.write(INITRD)
        monitor_path = os.path.join(tmp, "monitor")
        gdb_path = os.path.join(tmp, "gdb")
        command = qemu_command(["-cpu", "qemu64", "-kernel", loader, "-initrd", image + "," + initrd,
                                "-append", "nokaslr earlyprintk=serial", "-gdb", "unix:%s,server=on,wait=off" % gdb_path,
                                "-S"], monitor="unix:%s,server=on,wait=off" % monitor_path)
        qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        run = Run()
        try:
            gdb = connect_monitor(gdb_path, deadline, qemu)
            monitor = connect_monitor(monitor_path, deadline, qemu)
            check(gdb_packet(gdb, "Z1,%x,1" % unpack) == "OK", "no breakpoint at %#x" % unpack)
            stop = gdb_packet(gdb, "c")
            check(stop.startswith("T05") or stop.startswith("S05"), "stopped with %r, not at the breakpoint" % stop)
            monitor.sendall(b"nmi\n")
            answer = ""
            while answer.count("(qemu)") < 2:
                answer += monitor.recv(4096).decode("latin-1")
            check(gdb_packet(gdb, "z1,%x,1" % unpack) == "OK", "breakpoint not removed")
            gdb.sendall(b"$c#63")
            while REPORT_END.encode() not in run.data:
                remaining = deadline - time.monotonic()
                check(remaining > 0, "time-out; output ends with:\n" + "\n".join(run.lines[-30:]))
                ready, _, _ = select.select([qemu.stdout], [], [], remaining)
                if ready:
                    chunk = os.read(qemu.stdout.fileno(), 65536)
                    check(chunk, "QEMU ended; output ends with:\n" + "\n".join(run.lines[-30:]))
                    run.add(chunk)
        finally:
            qemu.kill()
            qemu.wait()
    output = run.text()
    report = kernel_report(output.split("\n"))
    problems = mismatches(report, {"result": "pass", "physical_load_address": "0x1000000"})
    if NMI_REPORT not in output:
        problems.append("no NMI report")
    elif output.index(NMI_REPORT) > output.index(REPORT_BEGIN):
        problems.append("the NMI report came after the kernel started")
    fail_if(problems, output)
    print(NMI_REPORT)


def main():
    image, loader_dir, scenario = sys.argv[1:4]
    if scenario == "no-long-mode":
        halts_without_long_mode(image, os.path.join(loader_dir, "protocol_loader_32.bin"), sys.argv[4])
        return
    if scenario == "memmap-overflow":
        memmap_overflow(image, os.path.join(loader_dir, "protocol_loader_32.bin"))
        return
    if scenario == "nmi-during-extraction":
        nmi_during_extraction(image, os.path.join(loader_dir, "protocol_loader_32.bin"), sys.argv[4])
        return
    width, cpu, cmdline, levels, output_address = SCENARIOS[scenario]
    loader = os.path.join(loader_dir, "protocol_loader_%s.bin" % width)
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
