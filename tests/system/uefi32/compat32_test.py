#!/usr/bin/env python3
"""Starts kernel-image through its ".compat" 32-bit PE entry under 32-bit
OVMF: the UEFI Shell runs the project's IA-32 test application
(compat32.efi), which lays out kernel-image's PE sections and calls the
entry with its own image handle and load options.

  compat32_test.py --list
  compat32_test.py --case NAME --image kernel-image --app compat32.efi

Exit status: 0 pass, 1 fail, 77 skipped (no qemu, 32-bit OVMF, mtools or app).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uefi"))
from uefi_test import make_fat, parse, probe_escape, read_text  # noqa: E402

QEMU = "qemu-system-x86_64"
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
BOOT_TIMEOUT = 150     # seconds: firmware, the Shell's countdown, the image
DEBUG_EXIT_PASS = 33   # the probe wrote 0x10 to the debug exit port
EL32 = "0x32334c45"    # efi_loader_signature "EL32"
EFI_INVALID_PARAMETER32 = 0x80000002
EFI_UNSUPPORTED32 = 0x80000003
RETURNED = "UEFI-TEST-RETURNED"
STATE_KEYS = ("cr0", "cr3", "cr4", "eflags", "efer", "gdtr", "idtr")
FAULT_LINE = "EFI stub: ERROR: Unexpected exception 14 in the stub"
FAULT_CR2 = "CR2: 0x0000000100000000"   # the first byte past the 4 GiB map

# road: "probe" (the image boots the probe), "return" (the entry hands a
# status back and the firmware goes on), "fault" (the stub reports a fault).
CASES = {
    # The load options, the invocation included, are the command line.
    "pe_entry": dict(road="probe", args="nokaslr compat-test=1"),
    "bad_signature": dict(road="return", args="badsig", status=EFI_INVALID_PARAMETER32),
    "no_long_mode": dict(road="return", args="", status=EFI_UNSUPPORTED32, cpu="qemu32"),
    # Load options ending past 4 GiB: the read faults in the 64-bit stub.
    "fault_report": dict(road="fault", args="faultopt nokaslr"),
}


def skip(why):
    print("SKIPPED:", why)
    sys.exit(77)


def done(c, text, status):
    """Whether the run has reached its end (qemu is stopped then)."""
    if status is not None:
        return True
    # The probe ends qemu itself; every road ends when the Shell goes on.
    return RETURNED in text or (c["road"] == "fault" and "Stopping." in text)


def boot(c, image, app, tmp):
    command = r"fs0:\compat32.efi" + (" " + c["args"] if c["args"] else "")
    fat = make_fat(tmp, [image, app], ["echo UEFI-TEST-START", command,
                                       f"echo {RETURNED}", "reset -s"])
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copyfile(OVMF32_VARS, vars_copy)
    serial = os.path.join(tmp, "serial.txt")
    cmd = [QEMU, "-machine", "q35,smm=on", "-m", "512",
           "-global", "driver=cfi.pflash01,property=secure,value=on",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF32_CODE}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
           "-drive", f"file={fat},format=raw",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-serial", f"file:{serial}", "-monitor", "none",
           "-net", "none", "-display", "none", "-no-reboot"]
    if "cpu" in c:
        cmd += ["-cpu", c["cpu"]]
    print("run:", " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + BOOT_TIMEOUT
    status = None
    try:
        while True:
            try:
                status = proc.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
            text = read_text(serial)
            if done(c, text, status):
                break
            if time.monotonic() > deadline:
                status = "timeout"
                break
        time.sleep(0.5)  # the rest of the last lines
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return status, read_text(serial), command


def check(c, status, text, command):
    lines = [re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", l).strip() for l in text.split("\n")]
    app = parse(text, "COMPAT")
    failures = []
    if "error" in app:
        failures.append(f"compat32.efi failed: {app['error']}")
    if "entry" not in app:
        return failures + [f"compat32.efi never called the entry (qemu status {status})"]
    if c["road"] == "probe":
        probe = parse(text, "PROBE")
        if status != DEBUG_EXIT_PASS or probe.get("result") != "pass":
            failures.append(f"qemu status {status}, probe result {probe.get('result')!r}: "
                            f"expected the probe's pass")
        for key, want in (("cmdline", probe_escape(command)), ("efi_loader_signature", EL32)):
            if probe.get(key) != want:
                failures.append(f"probe {key}: expected {want!r}, got {probe.get(key)!r}")
        errors = [l for l in lines if "EFI stub: ERROR" in l]
        if errors:
            failures.append(f"the stub reported errors: {errors[:4]}")
        return failures
    if c["road"] == "fault":
        for want in (FAULT_LINE, FAULT_CR2, "Stopping."):
            if want not in lines:
                failures.append(f"no line {want!r} (qemu status {status})")
        if RETURNED in text:
            failures.append("the firmware got control back after the fault")
        return failures
    if "PROBE " in text:
        failures.append("the image went on to the probe")
    got = app.get("status")
    if got is None or int(got, 16) != c["status"]:
        failures.append(f"entry status {got}, expected {c['status']:#x}")
    for key in STATE_KEYS:
        before, after = app.get("before." + key), app.get("after." + key)
        if before is None or before != after:
            failures.append(f"{key} before the call {before}, after it {after}")
    if "COMPAT firmware=alive" not in lines:
        failures.append("the firmware did not answer after the entry returned")
    if RETURNED not in text:
        failures.append(f"the Shell never went on after the application (qemu status {status})")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case")
    ap.add_argument("--image")
    ap.add_argument("--app", help="the IA-32 test application (compat32.efi)")
    args = ap.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    c = CASES[args.case]
    missing = [p for p in (QEMU, "mformat", "mcopy") if shutil.which(p) is None]
    missing += [p for p in (OVMF32_CODE, OVMF32_VARS) if not os.path.exists(p)]
    if not (args.app and os.path.exists(args.app)):
        missing.append(f"the IA-32 test application ({args.app or 'not built'})")
    if missing:
        skip(f"not available: {', '.join(missing)}")
    with tempfile.TemporaryDirectory(prefix=f"compat32-{args.case}-") as tmp:
        try:
            status, text, command = boot(c, args.image, args.app, tmp)
        except (OSError, subprocess.SubprocessError) as e:
            status, text, command = f"not run ({e})", "", ""
    print(text, end="" if text.endswith("\n") else "\n")
    failures = check(c, status, text, command)
    for f in failures:
        print(f"FAIL [{args.case}]: {f}")
    if not failures:
        print(f"PASS [{args.case}]")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
