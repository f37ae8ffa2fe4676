#!/usr/bin/env python3
"""Boots the image as a BIOS loader would: SeaBIOS loads it with -kernel and
starts the real-mode setup, which checks the machine, asks the BIOS for the
memory map and enters the 32-bit entry. Checks the setup's own console lines
and the sample kernel's report on COM1; with "vga=ask" it answers the setup's
prompt and video menu with keys sent through the QEMU monitor.

Usage: bios.py IMAGE SCENARIO

A run ends when the awaited line has come, QEMU exits, or the time-out
passes; nothing waits a fixed time."""
import sys
import tempfile

from qemu_boot import QEMU_PASS, REPORT_END, Session, fail_if, kernel_report, mismatches, run_qemu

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


def boot(image, scenario):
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


# --- The video menu -----------------------------------------------------------

PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
MENU_END = 'Enter a video mode or "scan" to scan for additional modes: '


def stray_key_until_beep(session, start):
    """The setup drops the keys that are pending when its prompt appears, so
    a key that overtook the prompt is lost: press again until the beep shows
    that one was read (the prompt waits 30 seconds)."""
    while True:
        session.keys("x")
        at = session.wait_for("\a", start, within=2)
        if at is not None:
            return at


def video_menu(image):
    """"vga=ask": the prompt, the menu of VGA and VESA modes, a mode number
    the menu refuses, then a VGA mode by its label; the kernel then runs."""
    problems = []
    with tempfile.TemporaryDirectory() as work:
        session = Session(["-kernel", image, "-append", "earlyprintk=serial,ttyS0,115200 vga=ask"], work)
        try:
            # A key other than ENTER or SPACE only beeps; then ENTER opens the menu.
            at = stray_key_until_beep(session, session.wait_for(PROMPT))
            session.keys("ret")
            at = session.wait_for(MENU_END, at)
            menu = session.data[:at].decode("latin-1").replace("\r", "")
            for line in ["0 F00   80x25      VGA   ", "6 F07   80x60      VGA   "]:
                if line not in menu:
                    problems.append("menu lacks %r" % line)
            if "VESA" not in menu:
                problems.append("menu lists no VESA mode")
            # A mode number the VESA range does not hold, then the VGA mode 80 x 34 by its label.
            session.keys("4", "0", "0", "ret")
            at = stray_key_until_beep(session, session.wait_for("Undefined video mode number: 400\r\n" + PROMPT, at))
            session.keys("ret")
            at = session.wait_for(MENU_END, at)
            session.keys("5", "ret")
            session.wait_for(REPORT_END, at)
            status = session.finish()
        finally:
            session.stop()
    output = session.text()
    if "result=pass" not in output:
        problems.append("the kernel's report does not say result=pass")
    if status != QEMU_PASS:
        problems.append("QEMU status %s" % status)
    fail_if(problems, output)
    print(output[-3000:])


def main():
    image, scenario = sys.argv[1:3]
    if scenario == "video-menu":
        video_menu(image)
    else:
        boot(image, scenario)


if __name__ == "__main__":
    main()
