#!/usr/bin/env python3
"""Boots the image as a BIOS loader would: SeaBIOS loads it with -kernel and
starts the real-mode setup, which checks the machine, asks the BIOS for the
memory map and enters the 32-bit entry. Checks the setup's own console lines
and the sample kernel's report on COM1.

Usage: bios_boot.py IMAGE SCENARIO

A run ends when the awaited line has come, QEMU exits, or the time-out
passes; nothing waits a fixed time."""
import os
import select
import subprocess
import sys
import time

TIMEOUT = 120
QEMU_PASS = 33  # isa-debug-exit status of a kernel whose self-checks passed
REPORT_END = "ORVAN-KERNEL-REPORT END"
SETUP_NOTE = "early console in setup code"

# scenario: (processor, command line, line that ends the run, lines that must
# appear, lines that must not)
SCENARIOS = {
    "boot": ("qemu64", "earlyprintk=serial,ttyS0,115200 debug", REPORT_END, [SETUP_NOTE], []),
    # Without "debug" the setup stays quiet, and without "earlyprintk" its
    # console does not reach the serial line at all.
    "quiet": ("qemu64", "console=ttyS0 nokaslr", REPORT_END, [], [SETUP_NOTE]),
    "console-option": ("qemu64", "console=uart8250,io,0x3f8,115200n8 debug", REPORT_END, [SETUP_NOTE], []),
    "no-long-mode": ("qemu32", "earlyprintk=ttyS0", "Unable to boot - please use a kernel appropriate for your CPU.",
                     ["This kernel requires an x86-64 CPU, but only detected an i686 CPU."], [REPORT_END]),
    "missing-feature": ("qemu64,-cmov", "earlyprintk=serial",
                        "Unable to boot - please use a kernel appropriate for your CPU.",
                        ["This kernel requires the following features not present on the CPU:", "cmov "],
                        [REPORT_END]),
}


def run(arguments, until):
    command = ["qemu-system-x86_64", "-display", "none", "-no-reboot", "-net", "none", "-m", "512",
               "-serial", "stdio", "-monitor", "none",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + arguments
    qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    data = b""
    try:
        while until.encode() not in data:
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
        if until == REPORT_END:
            qemu.wait(timeout=30)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
    return data.decode("latin-1"), qemu.returncode


def main():
    image, scenario = sys.argv[1:3]
    cpu, cmdline, until, present, absent = SCENARIOS[scenario]
    # The setup's console sends a carriage return before every line feed, so
    # a fatal line is awaited with both.
    awaited = until if until == REPORT_END else until + "\r\n"
    raw, status = run(["-cpu", cpu, "-kernel", image, "-append", cmdline], awaited)
    problems = []
    output = raw.replace("\r", "")
    lines = output.split("\n")
    problems += ["missing line %r" % line for line in present + [until] if line not in lines and line not in output]
    problems += ["unexpected %r" % line for line in absent if line in output]
    if until == REPORT_END and not problems:
        begin = lines.index("ORVAN-KERNEL-REPORT BEGIN")
        report = dict(line.partition("=")[::2] for line in lines[begin + 1:lines.index(REPORT_END)])
        expected = {"result": "pass", "header_signature": "HdrS", "interrupts": "off", "e820_sane": "yes",
                    "e820_covers_kernel": "yes", "command_line": cmdline}
        problems += ["%s=%r, expected %r" % (k, report.get(k), v) for k, v in expected.items() if report.get(k) != v]
        # SeaBIOS describes low memory, its own area and the RAM above 1 MiB
        # at the least; the setup copies every range it gets.
        if int(report.get("e820_count", "0")) < 3:
            problems.append("e820_count=%r" % report.get("e820_count"))
        if status != QEMU_PASS:
            problems.append("QEMU status %s" % status)
    if problems:
        raise SystemExit("\n".join(problems) + "\n\n" + output[-3000:])
    print(output[-3000:])


if __name__ == "__main__":
    main()
