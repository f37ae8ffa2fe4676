#!/usr/bin/env python3
"""Enters the image's real-mode setup under SeaBIOS through a boot loader of
our own (setup_loader.S), in the ways that QEMU's -kernel loader cannot: with
the setup's stack in each of its places, a hook, a closed A20 gate, a part
loaded short, BIOS memory answers of other machines, many disks, other video
cards. The loader's protected-mode entry stops at its first instruction; the
test then reads the registers, descriptor tables and memory through the QEMU
monitor. COM1 carries the setup's serial console, COM2 what it wrote on the
screen.

Usage: bios_setup_loader.py LOADER IMAGE WORKDIR GROUP

Every wait ends on what it waits for, on QEMU's exit or on the time-out;
nothing waits a fixed time."""
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field

from qemu_boot import TIMEOUT, BootFailure, qemu_command

STOP = 0x7E00            # the loader's protected-mode entry: a jump to itself
HOOK_CALLS = 0x7E04      # the loader's count of hook calls
HOOK = 0x07E0_0010       # segment:offset of the loader's hook
PATTERN = 0xA5           # what the loader fills untouched memory with
SETUP_END = 0x5A00
BOOT_DISK_SIGNATURE = 0x0B00_7000  # written into the loader's boot sector
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"
MENU_END = 'Enter a video mode or "scan" to scan for additional modes: '

# Bits of the case record's memory answers (setup_loader.S).
ANSWER_E820, E820_ENDS_WITH_CARRY, E820_ENTRIES_OF_24, E820_FAILS, ANSWER_E801, ANSWER_88H = 1, 2, 4, 8, 16, 32


@dataclass
class Case:
    name: str
    segment: int = 0x1000
    stack: tuple = (0, 0x7B00)         # SS (None: the setup segment) and SP on entry
    heap_end: int = None               # None: no heap from the loader
    command_line: str = "earlyprintk=serial,ttyS0,115200"
    command_line_address: int = 0x30000
    video_mode: int = 0xFFFF
    hook: bool = False
    close_a20: bool = False
    sectors: int = None                # None: the whole setup part
    fill: tuple = (0, 0)               # offset in the setup segment and byte count
    memory_answers: int = 0
    e820: list = field(default_factory=list)  # (base, length, kind, extended attributes)
    e801: tuple = (0, 0, 0, 0, False)  # AX, BX, CX, DX, carry
    answer_88h: tuple = (0, False)     # AX, carry
    vbe_block_512: bool = False        # VBE's controller block comes in its 512-byte form
    disks: list = field(default_factory=list)  # (interface, MBR signature, first sector unreadable)
    qemu: list = field(default_factory=list)
    halts_after: str = None            # a screen text after which the setup halts
    keys: list = field(default_factory=list)  # (screen text to wait for, keys)
    checks: list = field(default_factory=list)


# --- The machine ------------------------------------------------------------

def connect(path, deadline):
    while True:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise BootFailure("QEMU opened no socket %s" % path)
            select.select([], [], [], 0.02)


class Machine:
    """QEMU with COM1 on its standard output, COM2 (the screen) and QMP on
    sockets; QEMU waits for the screen socket before it starts."""

    def __init__(self, work, disk_args, extra):
        self.work = work
        self.screen_path = os.path.join(work, "screen.sock")
        self.qmp_path = os.path.join(work, "qmp.sock")
        for path in (self.screen_path, self.qmp_path):
            if os.path.exists(path):
                os.unlink(path)
        command = qemu_command(
            ["-chardev", "socket,id=screen,path=%s,server=on,wait=on" % self.screen_path,
             "-serial", "chardev:screen", "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]
            + disk_args + extra, exit_device=False)
        self.qemu = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.deadline = time.monotonic() + TIMEOUT
        self.com1 = b""
        self.screen = b""
        self.screen_socket = connect(self.screen_path, self.deadline)
        qmp = connect(self.qmp_path, self.deadline)
        self.qmp = qmp.makefile("rw")
        self.qmp.readline()
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        self.qmp.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.qmp.flush()
        while True:
            reply = json.loads(self.qmp.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise BootFailure("QMP %s: %s" % (name, reply["error"]))

    def hmp(self, line):
        return self.command("human-monitor-command", **{"command-line": line})

    def pump(self, within):
        ready, _, _ = select.select([self.qemu.stdout, self.screen_socket], [], [], within)
        for source in ready:
            if source is self.screen_socket:
                chunk = self.screen_socket.recv(65536)
                self.screen += chunk
            else:
                chunk = os.read(self.qemu.stdout.fileno(), 65536)
                self.com1 += chunk
            if not chunk:
                raise BootFailure("QEMU ended early:\n" + self.transcript())

    def wait(self, what, condition, poll=0.05):
        while not condition():
            if time.monotonic() > self.deadline:
                raise BootFailure("time-out waiting for %s:\n%s" % (what, self.transcript()))
            self.pump(poll)

    def screen_text(self):
        return self.screen.decode("latin-1").replace("\r", "")

    def com1_text(self):
        return self.com1.decode("latin-1").replace("\r", "")

    def transcript(self):
        return "COM1:\n%s\nscreen:\n%s" % (self.com1_text()[-2000:], self.screen_text()[-2000:])

    def registers(self):
        return Registers(self.hmp("info registers"))

    def memory(self, address, size):
        path = os.path.join(self.work, "memory.bin")
        self.command("pmemsave", val=address, size=size, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def keys(self, *names):
        for name in names:
            self.hmp("sendkey " + name)

    def stop(self):
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()
        self.screen_socket.close()


class Registers:
    """What 'info registers' says, by name: numbers, and for the segment
    registers (selector, base, limit, flags)."""

    def __init__(self, text):
        self.text = text
        self.values = {k: int(v, 16) for k, v in re.findall(r"\b([A-Z0-9]{2,3})=([0-9a-f]+)\b", text)}
        self.segments = {}
        for name, selector, base, limit, flags in re.findall(
                r"^(ES|CS|SS|DS|FS|GS|LDT|TR) *=([0-9a-f]{4}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8})", text, re.M):
            self.segments[name] = tuple(int(x, 16) for x in (selector, base, limit, flags))
        for name in ("GDT", "IDT"):
            m = re.search(r"^%s= +([0-9a-f]+) ([0-9a-f]+)" % name, text, re.M)
            self.segments[name] = (int(m.group(1), 16), int(m.group(2), 16))

    def __getitem__(self, name):
        return self.values[name]


# --- The disk the loader boots from ----------------------------------------

def case_record(case, setup_sectors):
    record = bytearray(512)
    ss, sp = case.stack
    struct.pack_into("<4sHHHHBBBBIHHHBB", record, 0, b"CASE", case.segment,
                     case.segment if ss is None else ss, sp, case.heap_end or 0,
                     0x80 if case.heap_end is not None else 0, case.close_a20, case.hook,
                     case.sectors or setup_sectors, case.command_line_address, case.video_mode,
                     case.fill[0], case.fill[1], case.memory_answers, len(case.e820))
    ax, bx, cx, dx, carry = case.e801
    struct.pack_into("<HHHHBxHBB", record, 0x1C, ax, bx, cx, dx, carry, case.answer_88h[0], case.answer_88h[1],
                     case.vbe_block_512)
    for i, (base, length, kind, attributes) in enumerate(case.e820):
        struct.pack_into("<QQII", record, 0x40 + 24 * i, base, length, kind, attributes)
    text = case.command_line.encode() + b"\0"
    record[0x100:0x100 + len(text)] = text
    return bytes(record)


def disk_arguments(case, loader, image, work):
    setup_sectors = image[0x1F1] + 1
    boot_sector = bytearray(loader[:512])
    struct.pack_into("<I", boot_sector, 0x1B8, BOOT_DISK_SIGNATURE)
    disk = bytes(boot_sector) + loader[512:] + case_record(case, setup_sectors) + image[:setup_sectors * 512]
    disk += bytes(-len(disk) % (1 << 20))
    path = os.path.join(work, "boot.img")
    with open(path, "wb") as f:
        f.write(disk)
    arguments = ["-drive", "file=%s,format=raw,if=ide,index=0" % path]
    for i, (interface, signature, unreadable) in enumerate(case.disks):
        data = bytearray(1 << 20)
        struct.pack_into("<I", data, 0x1B8, signature)
        data[0x1FE:0x200] = b"\x55\xAA"
        data_path = os.path.join(work, "disk%d.img" % i)
        with open(data_path, "wb") as f:
            f.write(data)
        where = "if=%s" % interface + (",index=%d" % (i + 1) if interface == "ide" else "")
        if unreadable:
            rules = os.path.join(work, "disk%d.rules" % i)
            with open(rules, "w") as f:
                f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "0"\n')
            arguments += ["-drive", "file=blkdebug:%s:%s,format=raw,%s" % (rules, data_path, where)]
        else:
            arguments += ["-drive", "file=%s,format=raw,%s" % (data_path, where)]
    return arguments


# --- Running a case ---------------------------------------------------------

class Result:
    """A case's machine at its end: where the setup stopped or halted."""

    def __init__(self, case, machine, registers):
        self.case = case
        self.machine = machine
        self.registers = registers
        self.base = case.segment * 16

    def block(self):
        return self.machine.memory(self.registers["ESI"], 4096)

    def setup_bytes(self, offset, size):
        return self.machine.memory(self.base + offset, size)


def press_until_beep(m, key, start):
    """The setup drops the keys that are pending when its prompt appears, so
    a key that overtook the prompt is lost: press again until the beep shows
    that one was read."""
    while True:
        m.keys(key)
        until = time.monotonic() + 2
        m.wait("a beep", lambda: "\a" in m.screen_text()[start:] or time.monotonic() > until)
        at = m.screen_text().find("\a", start)
        if at >= 0:
            return at + 1


def run_case(case, loader, image, work):
    m = Machine(work, disk_arguments(case, loader, image, work), case.qemu)
    try:
        at = 0
        for text, keys in case.keys:
            m.wait(repr(text), lambda: m.screen_text().find(text, at) >= 0)
            at = m.screen_text().find(text, at) + len(text)
            if keys == "beep":
                at = press_until_beep(m, "x", at)
            else:
                m.keys(*keys)
        if case.halts_after is not None:
            m.wait(repr(case.halts_after), lambda: case.halts_after in m.screen_text())
            state = {}
            m.wait("the halt", lambda: state.update(r=m.registers()) or state["r"]["HLT"] == 1)
        else:
            state = {}
            m.wait("the protected-mode entry", lambda: state.update(r=m.registers()) or state["r"]["EIP"] == STOP)
        result = Result(case, m, state["r"])
        problems = []
        for check in case.checks:
            problems += ["%s: %s" % (case.name, p) for p in check(result)]
        return problems, m.transcript()
    finally:
        m.stop()


# --- Checks -----------------------------------------------------------------

def entry_state(r):
    """The machine as the switch to protected mode leaves it."""
    g = r.registers
    problems = []
    base = r.base
    expect = {"EAX": STOP, "ECX": 0, "EDX": 0, "EBX": 0, "EBP": 0, "EDI": 0, "A20": 1}
    problems += ["%s=%#x, expected %#x" % (k, g[k], v) for k, v in expect.items() if g[k] != v]
    if g["EFL"] & 0x200:
        problems.append("interrupts are enabled")
    if g["CR0"] & 0x8000_0001 != 1:
        problems.append("CR0=%#x: not protected mode without paging" % g["CR0"])
    flat_code, flat_data = (0x10, 0, 0xFFFF_FFFF, 0x00CF_9B00), (0x18, 0, 0xFFFF_FFFF, 0x00CF_9300)
    if g.segments["CS"] != flat_code:
        problems.append("CS %s" % (g.segments["CS"],))
    for name in ("DS", "ES", "FS", "GS", "SS"):
        if g.segments[name] != flat_data:
            problems.append("%s %s" % (name, g.segments[name]))
    if g.segments["TR"][:3] != (0x20, 0x1000, 0x67):
        problems.append("TR %s" % (g.segments["TR"],))
    if g.segments["LDT"][0] != 0:
        problems.append("LDT %s" % (g.segments["LDT"],))
    if g.segments["IDT"] != (0, 0):
        problems.append("IDT %s" % (g.segments["IDT"],))
    gdt_base, gdt_limit = g.segments["GDT"]
    if gdt_limit != 0x27 or not base <= gdt_base < base + 0x10000:
        problems.append("GDT %#x %#x" % (gdt_base, gdt_limit))
    else:
        # The processor marked the task segment busy when the task register was loaded.
        descriptors = struct.unpack("<5Q", r.machine.memory(gdt_base, 40))
        expected = (0, 0, 0x00CF_9B00_0000_FFFF, 0x00CF_9300_0000_FFFF, 0x0000_8B00_1000_0067)
        if descriptors != expected:
            problems.append("GDT holds %s" % ", ".join("%#x" % d for d in descriptors))
    block = r.block()
    if not base <= g["ESI"] < base + 0x10000 or block[0x202:0x206] != b"HdrS":
        problems.append("ESI=%#x holds no boot-parameter block" % g["ESI"])
    pics = dict(re.findall(r"^pic(\d): .*imr=([0-9a-f]+)", r.machine.hmp("info pic"), re.M))
    if pics != {"0": "fb", "1": "ff"}:
        problems.append("interrupt controller masks %s" % pics)
    return problems


def stack_top(top):
    """The stack's first push lands right below top and nothing lands at or
    above it; the stack pointer is its linear address."""
    def check(r):
        problems = []
        esp = r.registers["ESP"]
        if not r.base + top - 0x200 <= esp < r.base + top:
            problems.append("ESP=%#x, not just below the top %#x" % (esp, r.base + top))
        around = r.setup_bytes(top - 4, 8)
        if around[:4] == bytes([PATTERN] * 4):
            problems.append("nothing was pushed right below %#x" % top)
        if any(b != PATTERN for b in around[4:]):
            problems.append("bytes at and above %#x were written: %s" % (top, around[4:].hex()))
        return problems
    return check


def deepest_stack_use(bottom, top):
    """Of the stack between bottom and top (the loader filled it with the
    pattern), how much the setup and the BIOS calls it made wrote."""
    def check(r):
        stack = r.setup_bytes(bottom, top - bottom)
        untouched = next(i for i, b in enumerate(stack) if b != PATTERN)
        print("%s: deepest stack use %d of %d bytes" % (r.case.name, top - bottom - untouched, top - bottom))
        # Locals that are only partly written can hide a few bytes of depth.
        if untouched < 64:
            return ["the stack reached %d bytes of the %d it has" % (top - bottom - untouched, top - bottom)]
        return []
    return check


def shows(where, *texts, absent=()):
    """Texts that the screen (or COM1) must show, and texts it must not."""
    def check(r):
        output = r.machine.screen_text() if where == "screen" else r.machine.com1_text()
        return (["%s lacks %r" % (where, t) for t in texts if t not in output]
                + ["%s shows %r" % (where, t) for t in absent if t in output])
    return check


def screen_is(text):
    def check(r):
        screen = r.machine.screen_text()
        return [] if screen == text else ["the screen shows %r, expected %r" % (screen, text)]
    return check


# Fields of the boot-parameter block: offset and struct format.
BLOCK_FIELDS = {
    "screen_columns": (0x07, "B"), "screen_rows": (0x0E, "B"), "video_mode": (0x06, "B"),
    "display_kind": (0x0F, "B"), "fb_width": (0x12, "H"), "fb_height": (0x14, "H"),
    "fb_bits_per_pixel": (0x16, "H"), "extended_memory_kib": (0x02, "H"), "e801_memory_kib": (0x1E0, "I"),
    "e820_count": (0x1E8, "B"), "edd_record_count": (0x1E9, "B"), "mbr_signature_count": (0x1EA, "B"),
    "video_mode_request": (0x1FA, "H"), "mbr_signatures": (0x290, "16I"),
    "e820_ranges": (0x2D0, "128s"),  # the first few ranges, 20 bytes each
    "edd_drives": (0xD00, "6s"),     # drive numbers, at the start of each 82-byte record
}


def block_values(block):
    values = {}
    for name, (offset, form) in BLOCK_FIELDS.items():
        if name == "edd_drives":
            values[name] = [block[0xD00 + 82 * i] for i in range(block[0x1E9])]
        elif name == "e820_ranges":
            values[name] = [struct.unpack_from("<QQI", block, 0x2D0 + 20 * i) for i in range(min(block[0x1E8], 8))]
        else:
            v = struct.unpack_from("<" + form, block, offset)
            values[name] = list(v) if len(v) > 1 else v[0]
    return values


def block_holds(**expected):
    def check(r):
        values = block_values(r.block())
        return ["%s=%s, expected %s" % (k, values[k], v) for k, v in expected.items() if values[k] != v]
    return check


def hook_called_once(r):
    calls = struct.unpack("<H", r.machine.memory(HOOK_CALLS, 2))[0]
    return [] if calls == 1 else ["the hook ran %d times" % calls]


# --- The cases --------------------------------------------------------------

# What the loader's E820 answers hand out, with the extended attributes of
# the 24-byte form, and what the setup stores of them.
E820_RANGES = [(0, 0x9FC00, 1, 1), (0x10_0000, 0x1FF0_0000, 1, 1), (0xFFFC_0000, 0x4_0000, 2, 1)]
E820_STORED = [r[:3] for r in E820_RANGES]

GROUPS = {
    "stack": [
        Case("loader's own stack", stack=(None, 0x9002), heap_end=0x8800, fill=(0x8F00, 0x200),
             checks=[entry_state, stack_top(0x9000)]),
        Case("loader's stack wraps at the segment end", stack=(None, 0), heap_end=0xF000, fill=(0xFE00, 0x200),
             checks=[entry_state, stack_top(0xFFFC)]),
        Case("loader's stack at 0xFFFF", stack=(None, 0xFFFF), heap_end=0xF000, fill=(0xFE00, 0x200),
             checks=[entry_state, stack_top(0xFFFC)]),
        # 1 KiB above the loader's heap end, with the sector reads of the disk
        # step and a VESA list of its own.
        Case("own stack above the heap", heap_end=0x5C00, fill=(0x5C00, 0x800), video_mode=0x318,
             command_line="earlyprintk=serial,ttyS0,115200 debug",
             checks=[entry_state, stack_top(0x6000), deepest_stack_use(0x5C00, 0x6000),
                     block_holds(mbr_signature_count=1, video_mode_request=0x318, fb_width=1024)]),
        Case("own stack at the segment end", heap_end=0xFC00, fill=(0xFE00, 0x200),
             checks=[entry_state, stack_top(0xFFFC)]),
        # The smallest stack the setup gives itself, on its deepest paths:
        # the disk message, the prompt, the menu, an undefined mode and its
        # message, and a VESA mode set by number, whose BIOS calls lie
        # deepest. Without a heap there is no screen copy and no VESA list.
        Case("own 1 KiB stack, menu and messages", segment=0x9000, video_mode=0xFFFD,
             command_line="earlyprintk=serial,ttyS0,115200 debug", fill=(SETUP_END, 0x410),
             keys=[(PROMPT, "beep"), ("", ["ret"]), (MENU_END, ["4", "0", "0", "ret"]),
                   ("Undefined video mode number: 400\n" + PROMPT, "beep"), ("", ["ret"]),
                   (MENU_END, ["3", "1", "8", "ret"])],
             checks=[entry_state, stack_top(0x5E00), deepest_stack_use(SETUP_END, 0x5E00),
                     shows("COM1", "early console in setup code\n",
                                "WARNING: Ancient bootloader, some functionality may be limited!\n",
                                "Probing EDD (edd=off to disable)... ok\n",
                                "Mode: Resolution:  Type: \n0 F00   80x25      VGA   \n",
                                "6 F07   80x60      VGA   \nEnter a video mode",
                                "Undefined video mode number: 400\n"),
                     shows("screen", "Probing EDD (edd=off to disable)... ok\n"),
                     block_holds(video_mode_request=0x318, display_kind=0x23, fb_width=1024, fb_height=768,
                                 fb_bits_per_pixel=24, mbr_signature_count=0, edd_record_count=1)]),
        Case("own 1 KiB stack, processor refused", qemu=["-cpu", "qemu64,-cmov,-pae"], fill=(SETUP_END, 0x410),
             halts_after="Unable to boot - please use a kernel appropriate for your CPU.\n",
             checks=[deepest_stack_use(SETUP_END, 0x5E00),
                     shows("screen", "This kernel requires the following features not present on the CPU:\n"
                                  "pae cmov \n")]),
        Case("hook instead of the interrupt shut-off, gate closed before entry", hook=True, close_a20=True,
             heap_end=0x8000, checks=[entry_state, hook_called_once]),
        # The signature check comes before the serial console: the message
        # reaches the screen only.
        Case("setup part loaded short", sectors=0x20, halts_after="No setup signature found...\n",
             checks=[screen_is("\aNo setup signature found...\n"), shows("COM1", absent=("early console",))]),
    ],
    # What other machines' BIOSes answer, given by the loader's INT 15h.
    "memory": [
        Case("E820 ends with its continuation value 0", memory_answers=ANSWER_E820 | ANSWER_E801 | ANSWER_88H,
             e820=E820_RANGES, e801=(0x3C00, 0x1F00, 0, 0, False), answer_88h=(0xFC00, False),
             checks=[entry_state, block_holds(e820_count=3, e820_ranges=E820_STORED, e801_memory_kib=0x7FC00,
                                              extended_memory_kib=0xFC00)]),
        Case("E820 ends with the carry flag", memory_answers=ANSWER_E820 | E820_ENDS_WITH_CARRY,
             e820=E820_RANGES, checks=[block_holds(e820_count=3, e820_ranges=E820_STORED)]),
        # A BIOS that writes its 24-byte form although the setup asks for 20:
        # the first 20 bytes of each are the range.
        Case("E820 entries of 24 bytes", memory_answers=ANSWER_E820 | E820_ENTRIES_OF_24,
             e820=E820_RANGES, checks=[entry_state, block_holds(e820_count=3, e820_ranges=E820_STORED)]),
        Case("no E820: the E801 size in CX and DX", memory_answers=E820_FAILS | ANSWER_E801 | ANSWER_88H,
             e801=(0, 0, 0x3C00, 0x10, False), answer_88h=(0x3C00, False),
             checks=[block_holds(e820_count=0, e801_memory_kib=0x4000, extended_memory_kib=0x3C00)]),
        Case("no E820, no E801: only the 88h size", memory_answers=E820_FAILS | ANSWER_E801 | ANSWER_88H,
             e801=(0x3C00, 0x100, 0, 0, True), answer_88h=(0x3C00, True),
             checks=[block_holds(e820_count=0, e801_memory_kib=0, extended_memory_kib=0x3C00)]),
    ],
    # The boot disk and one more IDE disk, six virtio disks; the first sector
    # of the fifth BIOS drive cannot be read.
    "disks": [
        Case("2 IDE and 6 virtio disks, one MBR unreadable", heap_end=0x9000,
             disks=[("ide", 0x1D00_0081, False)] + [("virtio", 0x7100_0082 + i, i == 2) for i in range(6)],
             checks=[entry_state, shows("COM1", "Probing EDD (edd=off to disable)... ok\n"),
                     block_holds(edd_record_count=6, edd_drives=[0x80, 0x81, 0x82, 0x83, 0x84, 0x85],
                                 mbr_signature_count=8,
                                 mbr_signatures=[BOOT_DISK_SIGNATURE, 0x1D00_0081, 0x7100_0082, 0x7100_0083, 0,
                                                 0x7100_0085, 0x7100_0086, 0x7100_0087] + [0] * 8)]),
    ],
    "command-line": [
        # The setup cannot read a line at 1 MiB: "debug" and "quiet" count as
        # given, no serial console is set up, the disks are probed in silence.
        Case("command line above 1 MiB", heap_end=0x9000, command_line_address=0x10_0000,
             checks=[entry_state, screen_is("early console in setup code\n"), shows("COM1", absent=("early",)),
                     block_holds(edd_record_count=1, mbr_signature_count=1)]),
        Case("no command line", heap_end=0x9000, command_line_address=0,
             checks=[screen_is("early console in setup code\n"), block_holds(edd_record_count=1)]),
        Case("edd=skipmbr quiet", heap_end=0x9000, command_line="earlyprintk=serial,ttyS0,115200 edd=skipmbr quiet",
             checks=[shows("COM1", absent=("Probing EDD",)), block_holds(edd_record_count=1, mbr_signature_count=0)]),
    ],
    "video": [
        Case("VESA mode by number", heap_end=0x9000, video_mode=0x318,
             checks=[entry_state, shows("COM1", absent=("Undefined video mode",)),
                     block_holds(video_mode_request=0x318, display_kind=0x23, fb_width=1024, fb_height=768,
                                 fb_bits_per_pixel=24)]),
        Case("undefined mode, then the prompt", heap_end=0x9000, video_mode=0x07FF,
             keys=[("Undefined video mode number: 7ff\n" + PROMPT, "beep"), ("", ["spc"])],
             checks=[entry_state, block_holds(video_mode_request=0x0F04, screen_columns=80, screen_rows=25)]),
        Case("Cirrus card, a VESA mode from the menu", heap_end=0x9000, video_mode=0xFFFD, qemu=["-vga", "cirrus"],
             keys=[(PROMPT, "beep"), ("", ["ret"]), (MENU_END, ["i", "ret"])],
             checks=[entry_state,
                     shows("COM1", "6 F07   80x60      VGA   7 301  640x480x8   VESA  ",
                                "i 318 1024x768x24  VESA  "),
                     block_holds(video_mode_request=0x12, display_kind=0x23, fb_width=1024, fb_height=768,
                                 fb_bits_per_pixel=24)]),
        # 256 bytes of OEM data behind the controller block must not reach
        # the setup's data: the console and the VESA list after the probe
        # are what would show it.
        Case("VBE BIOS that writes the 512-byte controller block", heap_end=0x9000, video_mode=0xFFFD,
             vbe_block_512=True, keys=[(PROMPT, "beep"), ("", ["ret"]), (MENU_END, ["3", "1", "8", "ret"])],
             checks=[entry_state, shows("COM1", "Mode: Resolution:  Type: ", " 318 1024x768x24  VESA  "),
                     block_holds(video_mode_request=0x318, display_kind=0x23, fb_width=1024, fb_height=768,
                                 fb_bits_per_pixel=24)]),
        # Without a video BIOS the adapter reads as CGA, whose list lacks 0x0F01.
        Case("no card, the 8-pixel font asked for", heap_end=0x9000, video_mode=0xFFFE, qemu=["-vga", "none"],
             keys=[("Undefined video mode number: f01\n" + PROMPT, "beep"), ("", ["spc"])],
             checks=[entry_state, block_holds(video_mode_request=0x0F04, screen_rows=25)]),
    ],
}


def main():
    loader_path, image_path, work, group = sys.argv[1:5]
    with open(loader_path, "rb") as f:
        loader = f.read()
    with open(image_path, "rb") as f:
        image = f.read()
    os.makedirs(work, exist_ok=True)
    problems = []
    for case in GROUPS[group]:
        try:
            case_problems, transcript = run_case(case, loader, image, work)
        except BootFailure as failure:
            case_problems, transcript = ["%s: %s" % (case.name, failure)], ""
        if case_problems:
            problems += case_problems + [transcript, ""]
        print("%s: %s" % (case.name, "ok" if not case_problems else "FAILED"))
    if problems:
        raise BootFailure("\n".join(problems))


if __name__ == "__main__":
    main()
