#!/usr/bin/env python3
"""Boots the image under QEMU and OVMF with a swtpm TPM 2.0 and an initial
RAM disk, and checks that the sample kernel finds the stub's copy of the
event log and in it the tagged events of the RAM disk and the load options.

Usage: tpm.py IMAGE SCENARIO"""
import os
import subprocess
import sys
import time

import efi
from efi import check, check_report, kernel_finished, ovmf_x64, run_qemu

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
            raise efi.BootFailure("swtpm ended: " + tpm.stdout.read().decode(errors="replace"))
        if time.monotonic() > deadline:
            tpm.kill()
            raise efi.BootFailure("swtpm opened no socket")
        time.sleep(0.05)
    return tpm, ["-chardev", f"socket,id=chrtpm,path={sock}",
                 "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"]


def scenario_kernel(image, work):
    """-kernel/-initrd/-append with a TPM: both measurements are in the copied log."""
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


SCENARIOS = {"kernel": scenario_kernel}


if __name__ == "__main__":
    sys.exit(efi.scenario_main(SCENARIOS, "tpm"))
