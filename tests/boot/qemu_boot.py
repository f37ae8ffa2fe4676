"""What the QEMU boot scripts share: the QEMU command line with COM1 on
standard output, the bounded read of that output, and the sample kernel's
report in it.

Every wait is bounded: QEMU's output is read as it comes, and a run ends as
soon as QEMU exits, the caller has what it waits for, or the time-out passes;
nothing waits a fixed time."""
import os
import re
import select
import socket
import subprocess
import time

TIMEOUT = 120
QEMU_PASS = 33  # isa-debug-exit status of a kernel whose self-checks passed
REPORT_BEGIN = "ORVAN-KERNEL-REPORT BEGIN"
REPORT_END = "ORVAN-KERNEL-REPORT END"


class BootFailure(SystemExit):
    """A failed check. A script that does not catch it still ends with the
    message and status 1, without a traceback."""


def check(condition, message):
    if not condition:
        raise BootFailure(message)


def fail_if(problems, output):
    if problems:
        raise BootFailure("\n".join(problems) + "\n\n" + output[-3000:])


def qemu_command(arguments, monitor="none", exit_device=True):
    # The exit device lets the kernel end QEMU with the verdict of its
    # self-checks as the exit status.
    command = ["qemu-system-x86_64", "-display", "none", "-no-reboot", "-net", "none", "-m", "512",
               "-serial", "stdio", "-monitor", monitor]
    if exit_device:
        command += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    return command + arguments


def clean(line):
    # The firmware console draws with terminal escapes; only the text matters.
    out, i = [], 0
    while i < len(line):
        if line[i] == "\x1b":
            i += 1
            if i < len(line) and line[i] == "[":
                i += 1
                while i < len(line) and not line[i].isalpha():
                    i += 1
            i += 1
            continue
        out.append(line[i])
        i += 1
    return "".join(out).strip("\r")


class Run:
    """QEMU's output: the bytes as they came, the complete lines with the
    escapes taken out (blank ones dropped), and QEMU's status once it ended."""

    def __init__(self):
        self.data = b""
        self.lines = []
        self.status = None
        self._partial = b""

    def add(self, chunk):
        self.data += chunk
        *complete, self._partial = (self._partial + chunk).split(b"\n")
        for raw in complete:
            self.lines.extend(clean(part) for part in raw.decode("latin-1").split("\r") if part.strip())

    def text(self):
        return self.data.decode("latin-1").replace("\r", "")


def run_qemu(arguments, done, exits_when_done=False, into=None, monitor="none", exit_device=True,
             before_stop=None):
    """Runs QEMU until it exits, `done(run)` is true, or the time-out. Once
    done, QEMU is stopped, or with `exits_when_done` left to end itself so
    that its status is the kernel's verdict. The output goes into `into`, a
    Run, or a new one. `before_stop(deadline)` runs once done, while the
    guest is still there to be asked through its monitor."""
    qemu = subprocess.Popen(qemu_command(arguments, monitor, exit_device), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    run = Run() if into is None else into
    try:
        while not done(run):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BootFailure("time-out; output ends with:\n" + "\n".join(run.lines[-30:]))
            ready, _, _ = select.select([qemu.stdout], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            run.add(chunk)
        else:
            # Done while QEMU still runs.
            if before_stop is not None:
                before_stop(deadline)
            if not exits_when_done:
                qemu.kill()
        qemu.wait(timeout=30)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
    run.status = qemu.returncode
    return run


class Session:
    """QEMU run step by step, its monitor on a socket in `work`: the caller
    waits for texts on COM1 and answers with keys, until the guest ends QEMU
    or the time-out passes."""

    def __init__(self, arguments, work):
        self.monitor_path = os.path.join(work, "monitor.sock")
        self.qemu = subprocess.Popen(qemu_command(arguments, "unix:%s,server,nowait" % self.monitor_path),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.deadline = time.monotonic() + TIMEOUT
        self.data = b""
        self.monitor = None

    def wait_for(self, text, start=0, within=None):
        """The offset just past the first `text` at or after `start`; None
        when `within` seconds pass first."""
        until = self.deadline if within is None else min(self.deadline, time.monotonic() + within)
        while True:
            at = self.data.find(text.encode("latin-1"), start)
            if at >= 0:
                return at + len(text)
            remaining = until - time.monotonic()
            if remaining <= 0 and until < self.deadline:
                return None
            if remaining <= 0:
                raise BootFailure("time-out waiting for %r; output:\n%s" % (text, self.text()[-3000:]))
            ready, _, _ = select.select([self.qemu.stdout], [], [], remaining)
            if ready:
                chunk = os.read(self.qemu.stdout.fileno(), 65536)
                if not chunk:
                    raise BootFailure("QEMU ended waiting for %r; output:\n%s" % (text, self.text()[-3000:]))
                self.data += chunk

    def keys(self, *names):
        if self.monitor is None:
            self.monitor = connect_monitor(self.monitor_path, self.deadline, self.qemu)
        for name in names:
            self.monitor.sendall(("sendkey %s\n" % name).encode())

    def text(self):
        return self.data.decode("latin-1").replace("\r", "")

    def finish(self):
        """QEMU's status once the guest has ended it, or it is stopped at the
        time-out."""
        try:
            return self.qemu.wait(timeout=max(1, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise BootFailure("time-out waiting for QEMU to end; output:\n" + self.text()[-3000:]) from None
        finally:
            self.stop()

    def stop(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
            self.qemu.wait()
        # What QEMU wrote after the last wait.
        rest = self.qemu.stdout.read()
        if rest:
            self.data += rest


def connect_monitor(path, deadline, qemu=None):
    """The QEMU monitor's socket, once QEMU has made it."""
    while True:
        try:
            monitor = socket.socket(socket.AF_UNIX)
            monitor.connect(path)
            monitor.settimeout(max(deadline - time.monotonic(), 1))
            return monitor
        except OSError:
            if time.monotonic() > deadline or (qemu is not None and qemu.poll() is not None):
                raise BootFailure("no QEMU monitor") from None
            select.select([], [], [], 0.05)


def guest_bytes(monitor, address, length):
    """`length` bytes of guest physical memory from `address`, as the
    monitor's xp command dumps them."""
    monitor.sendall(b"xp /%dxb %#x\n" % (length, address))
    text, values = "", []
    while len(values) < length:
        chunk = monitor.recv(65536)
        if not chunk:
            raise BootFailure("the QEMU monitor closed")
        text += chunk.decode("latin-1")
        values = [int(v, 16) for row in re.findall(r"[0-9a-f]{16}:((?: 0x[0-9a-f]{2})+)", text)
                  for v in row.split()]
    return bytes(values[:length])


def kernel_report(lines):
    """The key=value lines between the report's first line and its last."""
    try:
        begin = lines.index(REPORT_BEGIN)
        end = lines.index(REPORT_END, begin)
    except ValueError:
        raise BootFailure("no kernel report; output ends with:\n" + "\n".join(lines[-30:])) from None
    return dict(line.partition("=")[::2] for line in lines[begin + 1:end])


def mismatches(report, expected):
    return ["%s=%r, expected %r" % (k, report.get(k), v) for k, v in expected.items() if report.get(k) != v]
