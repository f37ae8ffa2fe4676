#!/usr/bin/env python3
"""Boots the image as a BIOS loader would: SeaBIOS loads it with -kernel and
starts the real-mode setup, which checks the machine, asks the BIOS for the
memory map and enters the 32-bit entry. Checks the setup's own console lines
and the sample kernel's report on COM1.

Usage: bios.py IMAGE SCENARIO

A run ends when the awaited line has come, QEMU exits, or the time-out
passes; nothing waits a fixed time."""
import sys

from qemu_boot import QEMU_PASS, REPORT_END, fail_if, kernel_report, mismatches, run_qemu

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


def main():
    image, scenario = sys.argv[1:3]
    cpu, cmdline, until, present, absent = SCENARIOS[scenario]
    # The setup's console sends a carriage return before every line feed, so
    # a fatal line is awaited with both.
    awaited = (until if until == REPORT_END else until + "\r\n").encode()
    # The setup halts after a fatal line; only the kernel ends QEMU itself.
    run = run_qemu(["-cpu", cpu, "-kernel", image, "-append", cmdline], lambda run: awaited in run.data,
                   exits_when_done=until == REPORT_END)
    problems = []
    output = run.text()
    lines = output.split("\n")
    problems += ["missing line %r" % line for line in present + [until] if line not in lines and line not in output]
    problems += ["unexpected %r" % line for line in absent if line in output]
    if until == REPORT_END and not problems:
        report = kernel_report(lines)
        expected = {"result": "pass", "header_signature": "HdrS", "interrupts": "off", "e820_sane": "yes",
                    "e820_covers_kernel": "yes", "command_line": cmdline}
        problems += mismatches(report, expected)
        # SeaBIOS describes low memory, its own area and the RAM above 1 MiB
        # at the least; the setup copies every range it gets.
        if int(report.get("e820_count", "0")) < 3:
            problems.append("e820_count=%r" % report.get("e820_count"))
        if run.status != QEMU_PASS:
            problems.append("QEMU status %s" % run.status)
    fail_if(problems, output)
    print(output[-3000:])


if __name__ == "__main__":
    main()
