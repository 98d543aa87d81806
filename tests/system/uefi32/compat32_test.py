#!/usr/bin/env python3
"""Starts kernel-image through its ".compat" 32-bit PE entry under 32-bit
OVMF: the UEFI Shell runs the project's IA-32 test application
(compat32.efi), which lays out kernel-image's PE sections and calls the
entry with its own image handle and load options.

  compat32_test.py --list
  compat32_test.py --case NAME --image kernel-image --app compat32.efi

Exit status: 0 pass, 1 fail, 77 skipped (no qemu, 32-bit OVMF, mtools or app).
"""
import os
import subprocess
import sys
import tempfile

from harness import cli, firmware, probe, qemu
from harness.probe import probe_escape

BOOT_TIMEOUT = 150     # seconds: firmware, the Shell's countdown, the image
EFI_INVALID_PARAMETER32 = 0x80000002
EFI_UNSUPPORTED32 = 0x80000003
STATE_KEYS = ("cr0", "cr3", "cr4", "eflags", "efer", "gdtr", "idtr")
CALL_STATE_KEYS = ("cr0", "cr3", "cr4", "efer", "if")
CR0_PG = 0x80000000
# CF, PF, AF, ZF, SF, OF: results of the last arithmetic, which no calling
# convention keeps across a call; the other EFLAGS bits must come back.
EFLAGS_STATUS_BITS = 0x8d5
FAULT_LINE = "EFI stub: ERROR: Unexpected exception 14 in the stub"
FAULT_CR2 = "CR2: 0x0000000100000000"   # the first byte past the 4 GiB map

# road: "probe" (the image boots the probe), "return" (the entry hands a
# status back and the firmware goes on), "fault" (the stub reports a fault).
CASES = {
    # The load options, the invocation included, are the command line.
    "pe_entry": dict(road="probe", args="nokaslr compat-test=1"),
    # The application runs with paging of its own: every firmware call the
    # image makes (AllocatePages, wrapped) sees the application's CR0, CR3,
    # CR4, EFER and interrupt flag.
    "own_paging": dict(road="probe", args="paging nokaslr compat-test=1"),
    "bad_signature": dict(road="return", args="badsig", status=EFI_INVALID_PARAMETER32),
    "no_long_mode": dict(road="return", args="", status=EFI_UNSUPPORTED32, cpu="qemu32"),
    # Load options ending past 4 GiB: the read faults in the 64-bit stub.
    "fault_report": dict(road="fault", args="faultopt nokaslr"),
}


def boot(c, image, app, tmp):
    command = r"fs0:\compat32.efi" + (" " + c["args"] if c["args"] else "")
    fat = firmware.shell_disk(tmp, [image, app], command)
    # The probe ends qemu itself; every road ends when the Shell goes on.
    done = (lambda text: firmware.SHELL_RETURNED in text
            or (c["road"] == "fault" and "Stopping." in text))
    status, text = firmware.boot(tmp, ["-drive", f"file={fat},format=raw"] +
                                 (["-cpu", c["cpu"]] if "cpu" in c else []),
                                 firmware.OVMF_IA32, stop=done, linger=0.5, timeout=BOOT_TIMEOUT)
    return status, text, command


def check(c, status, text, command):
    lines = qemu.plain_lines(text)
    app = probe.parse(text, "COMPAT")
    failures = []
    if "error" in app:
        failures.append(f"compat32.efi failed: {app['error']}")
    if "entry" not in app:
        return failures + [f"compat32.efi never called the entry (qemu status {status})"]
    if c["road"] == "probe":
        facts = probe.parse(text)
        if status != qemu.DEBUG_EXIT_PASS or facts.get("result") != "pass":
            failures.append(f"qemu status {status}, probe result {facts.get('result')!r}: "
                            f"expected the probe's pass")
        for key, want in (("cmdline", probe_escape(command)), ("efi_loader_signature", hex(probe.EL32))):
            if facts.get(key) != want:
                failures.append(f"probe {key}: expected {want!r}, got {facts.get(key)!r}")
        errors = [l for l in lines if "EFI stub: ERROR" in l]
        if errors:
            failures.append(f"the stub reported errors: {errors[:4]}")
        if "paging" in c["args"].split():
            failures += check_call_state(app)
        return failures
    if c["road"] == "fault":
        for want in (FAULT_LINE, FAULT_CR2, "Stopping."):
            if want not in lines:
                failures.append(f"no line {want!r} (qemu status {status})")
        if firmware.SHELL_RETURNED in text:
            failures.append("the firmware got control back after the fault")
        return failures
    if "PROBE " in text:
        failures.append("the image went on to the probe")
    got = app.get("status")
    if got is None or int(got, 16) != c["status"]:
        failures.append(f"entry status {got}, expected {c['status']:#x}")
    for key in STATE_KEYS:
        before, after = app.get("before." + key), app.get("after." + key)
        if key == "eflags" and before is not None and after is not None:
            before, after = (hex(int(v, 16) & ~EFLAGS_STATUS_BITS) for v in (before, after))
        if before is None or before != after:
            failures.append(f"{key} before the call {before}, after it {after}")
    if "COMPAT firmware=alive" not in lines:
        failures.append("the firmware did not answer after the entry returned")
    if firmware.SHELL_RETURNED not in text:
        failures.append(f"the Shell never went on after the application (qemu status {status})")
    return failures


def check_call_state(app):
    """The firmware's state inside the image's calls, against the app's."""
    if "inside.cr0" not in app:
        return ["the image never called the wrapped AllocatePages"]
    failures = []
    if int(app.get("app.cr0", "0"), 16) & CR0_PG == 0:
        failures.append(f"the application's paging is not on (cr0 {app.get('app.cr0')})")
    for key in CALL_STATE_KEYS:
        want, got = app.get("app." + key), app.get("inside." + key)
        if want is None or want != got:
            failures.append(f"{key} in the first firmware call {got}, the application's {want}")
    if "inside.differed" in app:
        failures.append(f"{int(app['inside.differed'], 16)} firmware calls ran under a state not the application's")
    return failures


def main():
    args = cli.parse_args(CASES, "--image", ("--app", "the IA-32 test application (compat32.efi)"))
    c = CASES[args.case]
    missing = firmware.missing(firmware.OVMF_IA32, tools=("mformat", "mcopy"))
    if not (args.app and os.path.exists(args.app)):
        missing.append(f"the IA-32 test application ({args.app or 'not built'})")
    if missing:
        return cli.skipped(missing)
    with tempfile.TemporaryDirectory(prefix=f"compat32-{args.case}-") as tmp:
        try:
            status, text, command = boot(c, args.image, args.app, tmp)
        except (OSError, subprocess.SubprocessError) as e:
            status, text, command = f"not run ({e})", "", ""
    print(text, end="" if text.endswith("\n") else "\n")
    return cli.report(args.case, check(c, status, text, command))


if __name__ == "__main__":
    sys.exit(main())
