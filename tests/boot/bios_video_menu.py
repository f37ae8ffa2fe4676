#!/usr/bin/env python3
"""Boots the image under SeaBIOS with "vga=ask", answers the setup's prompt
and menu with keys sent through the QEMU monitor, and checks what the setup
wrote on COM1 and that the sample kernel then ran.

Usage: bios_video_menu.py IMAGE WORKDIR

Every wait ends on the awaited text, on QEMU's exit or on the time-out;
nothing waits a fixed time."""
import os
import select
import socket
import subprocess
import sys
import time

TIMEOUT = 120
QEMU_PASS = 33
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
MENU_END = 'Enter a video mode or "scan" to scan for additional modes: '
REPORT_END = "ORVAN-KERNEL-REPORT END"


class Machine:
    def __init__(self, image, workdir):
        self.monitor_path = os.path.join(workdir, "video-menu-monitor.sock")
        if os.path.exists(self.monitor_path):
            os.unlink(self.monitor_path)
        command = ["qemu-system-x86_64", "-display", "none", "-no-reboot", "-net", "none", "-m", "512",
                   "-serial", "stdio", "-monitor", "unix:%s,server,nowait" % self.monitor_path,
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                   "-kernel", image, "-append", "earlyprintk=serial,ttyS0,115200 vga=ask"]
        self.qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.deadline = time.monotonic() + TIMEOUT
        self.data = b""
        self.monitor = None

    def wait_for(self, text, start=0, within=None):
        """Returns the offset just past the first `text` at or after `start`;
        None when `within` seconds pass first."""
        until = self.deadline if within is None else min(self.deadline, time.monotonic() + within)
        while True:
            at = self.data.find(text.encode("latin-1"), start)
            if at >= 0:
                return at + len(text)
            remaining = until - time.monotonic()
            if remaining <= 0 and until < self.deadline:
                return None
            if remaining <= 0:
                raise SystemExit("time-out waiting for %r; output:\n%s" % (text, self.output()[-3000:]))
            ready, _, _ = select.select([self.qemu.stdout], [], [], remaining)
            if ready:
                chunk = os.read(self.qemu.stdout.fileno(), 65536)
                if not chunk:
                    raise SystemExit("QEMU ended waiting for %r; output:\n%s" % (text, self.output()[-3000:]))
                self.data += chunk

    def keys(self, *names):
        if self.monitor is None:
            self.monitor = socket.socket(socket.AF_UNIX)
            self.monitor.connect(self.monitor_path)
        for name in names:
            self.monitor.sendall(("sendkey %s\n" % name).encode())

    def stray_key_until_beep(self, start):
        """The setup drops the keys that are pending when its prompt appears,
        so a key that overtook the prompt is lost: press again until the
        beep shows that one was read (the prompt waits 30 seconds)."""
        while True:
            self.keys("x")
            at = self.wait_for("\a", start, within=2)
            if at is not None:
                return at

    def output(self):
        return self.data.decode("latin-1").replace("\r", "")

    def finish(self):
        try:
            return self.qemu.wait(timeout=max(1, self.deadline - time.monotonic()))
        finally:
            if self.qemu.poll() is None:
                self.qemu.kill()
                self.qemu.wait()


def main():
    image, workdir = sys.argv[1:3]
    m = Machine(image, workdir)
    problems = []
    try:
        # A key other than ENTER or SPACE only beeps; then ENTER opens the menu.
        at = m.stray_key_until_beep(m.wait_for(PROMPT))
        m.keys("ret")
        at = m.wait_for(MENU_END, at)
        menu = m.data[:at].decode("latin-1").replace("\r", "")
        for line in ["0 F00   80x25      VGA   ", "6 F07   80x60      VGA   "]:
            if line not in menu:
                problems.append("menu lacks %r" % line)
        if "VESA" not in menu:
            problems.append("menu lists no VESA mode")
        # A mode number the VESA range does not hold, then the VGA mode 80 x 34 by its label.
        m.keys("4", "0", "0", "ret")
        at = m.stray_key_until_beep(m.wait_for("Undefined video mode number: 400\r\n" + PROMPT, at))
        m.keys("ret")
        at = m.wait_for(MENU_END, at)
        m.keys("5", "ret")
        m.wait_for(REPORT_END, at)
        status = m.finish()
    finally:
        if m.qemu.poll() is None:
            m.qemu.kill()
            m.qemu.wait()
    output = m.output()
    if "result=pass" not in output:
        problems.append("the kernel's report does not say result=pass")
    if status != QEMU_PASS:
        problems.append("QEMU status %s" % status)
    if problems:
        raise SystemExit("\n".join(problems) + "\n\n" + output[-3000:])
    print(output[-3000:])


if __name__ == "__main__":
    main()
