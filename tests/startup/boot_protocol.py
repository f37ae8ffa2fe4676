#!/usr/bin/env python3
"""Boots the image through its boot-protocol entries under QEMU (no firmware
beyond SeaBIOS, which only starts the multiboot loader) and checks the sample
kernel's report on COM1.

Usage: boot_protocol.py IMAGE LOADER_DIR SCENARIO

The run ends when the report is complete, QEMU exits, or the time-out passes;
nothing waits a fixed time."""
import os
import select
import subprocess
import sys
import tempfile
import time
import zlib

TIMEOUT = 120
QEMU_PASS = 33  # isa-debug-exit status of a kernel whose self-checks passed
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
}


def run(arguments):
    command = ["qemu-system-x86_64", "-display", "none", "-no-reboot", "-net", "none", "-m", "512",
               "-serial", "stdio", "-monitor", "none",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + arguments
    qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    data = b""
    try:
        while b"ORVAN-KERNEL-REPORT END" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise SystemExit("time-out; output:\n" + data.decode("latin-1")[-3000:])
            ready, _, _ = select.select([qemu.stdout], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            data += chunk
        qemu.wait(timeout=30)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
    return data.decode("latin-1").replace("\r", ""), qemu.returncode


def main():
    image, loader_dir, scenario = sys.argv[1:4]
    width, cpu, cmdline, levels, output_address = SCENARIOS[scenario]
    loader = os.path.join(loader_dir, "boot_loader_%s.bin" % width)
    with tempfile.TemporaryDirectory() as tmp:
        initrd = os.path.join(tmp, "initrd.img")
        with open(initrd, "wb") as f:
            f.write(INITRD)
        output, status = run(["-cpu", cpu, "-kernel", loader, "-initrd", image + "," + initrd,
                              "-append", cmdline])
    lines = output.split("\n")
    if "ORVAN-KERNEL-REPORT BEGIN" not in lines or "ORVAN-KERNEL-REPORT END" not in lines:
        raise SystemExit("no kernel report (QEMU status %s); output:\n%s" % (status, output[-3000:]))
    begin = lines.index("ORVAN-KERNEL-REPORT BEGIN")
    report = dict(line.partition("=")[::2] for line in lines[begin + 1:lines.index("ORVAN-KERNEL-REPORT END")])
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
    problems = ["%s=%r, expected %r" % (k, report.get(k), v) for k, v in expected.items() if report.get(k) != v]
    if not report.get("command_line", "").endswith(cmdline):
        problems.append("command_line=%r" % report.get("command_line"))
    if status != QEMU_PASS:
        problems.append("QEMU status %s" % status)
    if problems:
        raise SystemExit("\n".join(problems) + "\n\n" + output[-3000:])
    print("\n".join(lines[begin:]))


if __name__ == "__main__":
    main()
