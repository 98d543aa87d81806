#!/usr/bin/env python3
"""Boots kernel-image under 32-bit OVMF (mixed mode) with the probe as its
kernel proper: qemu's -kernel enters the image's 32-bit handover entry, the
32-bit head reaches long mode, and the 64-bit stub talks to the 32-bit
firmware only through the thunk. Passes when a line of the stub reaches the
serial port (OVMF mirrors its console there), the boot information says
"EL32", and the probe reports a pass.

  uefi32_test.py --image kernel-image

Exit status: 0 pass, 1 fail, 77 skipped (no qemu or no 32-bit OVMF).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

QEMU = "qemu-system-x86_64"
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
RUN_TIMEOUT = 150      # seconds for the firmware to start the image and the stub to end
DEBUG_EXIT_PASS = 33   # the probe wrote 0x10 to the debug exit port
# Step 9's information line for a memory-layout option on the command line:
# formatted by the stub and written through ConOut, i.e. through the thunk.
CMDLINE = "efi=debug hugepages=1 console=ttyS0"
STUB_LINE = re.compile(r"^EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR$")
STUB_TAIL = "EFI stub: ERROR: efi_stub_entry() failed!"
EL32 = "0x32334c45"    # efi_loader_signature "EL32": the stub knew its firmware was 32-bit


def skip(why):
    print("SKIP:", why)
    sys.exit(77)


def console_lines(raw):
    """The serial text without the firmware's terminal escapes."""
    text = re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", raw.decode("latin-1"))
    return [line.strip() for line in text.replace("\r", "\n").split("\n") if line.strip()]


def outcome(lines, status):
    """None while the run is still going; else a list of failures."""
    if STUB_TAIL in lines:
        return ["the stub failed: " + " / ".join(l for l in lines if l.startswith("EFI stub: ERROR"))]
    fail = [l for l in lines if l.startswith("PROBE result=fail")]
    if fail:
        return ["the probe failed: " + fail[0]]
    if status is None:
        return None
    failures = []
    if status != DEBUG_EXIT_PASS or "PROBE result=pass" not in lines:
        failures.append(f"qemu ended (status {status}) without the probe's pass")
    if not any(STUB_LINE.match(l) for l in lines):
        failures.append("the stub's line about hugepages= never reached the firmware console")
    signature = [l for l in lines if l.startswith("PROBE efi_loader_signature=")]
    if signature != ["PROBE efi_loader_signature=" + EL32]:
        failures.append(f"efi_loader_signature {signature}, expected {EL32} (32-bit firmware)")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    if not shutil.which(QEMU):
        skip(f"{QEMU} not installed")
    for f in (OVMF32_CODE, OVMF32_VARS):
        if not os.path.exists(f):
            skip(f"{f} missing (package ovmf-ia32)")

    failures = []
    with tempfile.TemporaryDirectory(prefix="uefi32-test-") as tmp:
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copyfile(OVMF32_VARS, vars_copy)
        serial = os.path.join(tmp, "serial.txt")
        cmd = [QEMU, "-machine", "q35,smm=on", "-m", "512",
               "-global", "driver=cfi.pflash01,property=secure,value=on",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF32_CODE}",
               "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
               "-kernel", args.image, "-append", CMDLINE,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
               "-serial", f"file:{serial}", "-monitor", "none",
               "-net", "none", "-display", "none", "-no-reboot"]
        print("run:", " ".join(cmd))
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        result, lines = None, []
        deadline = time.monotonic() + RUN_TIMEOUT
        try:
            while result is None and time.monotonic() < deadline:
                time.sleep(0.5)
                status = proc.poll()
                lines = console_lines(open(serial, "rb").read()) if os.path.exists(serial) else []
                result = outcome(lines, status)
        finally:
            proc.kill()
            proc.wait()
        print("\n".join(lines))
        if result is None:
            failures.append(f"no end of the boot within {RUN_TIMEOUT} s")
        else:
            failures += result

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
