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
import re
import sys
import tempfile

from harness import cli, firmware, probe, qemu

RUN_TIMEOUT = 150      # seconds for the firmware to start the image and the stub to end
# Step 9's information line for a memory-layout option on the command line:
# formatted by the stub and written through ConOut, i.e. through the thunk.
CMDLINE = "efi=debug hugepages=1 console=ttyS0"
STUB_LINE = re.compile(r"^EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR$")
STUB_TAIL = "EFI stub: ERROR: efi_stub_entry() failed!"


def console_lines(text):
    """The serial text's lines without the firmware's terminal escapes."""
    return [line for line in qemu.plain_lines(text) if line]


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
    if status != qemu.DEBUG_EXIT_PASS or "PROBE result=pass" not in lines:
        failures.append(f"qemu ended (status {status}) without the probe's pass")
    if not any(STUB_LINE.match(l) for l in lines):
        failures.append("the stub's line about hugepages= never reached the firmware console")
    signature = [l for l in lines if l.startswith("PROBE efi_loader_signature=")]
    if signature != ["PROBE efi_loader_signature=" + hex(probe.EL32)]:
        failures.append(f"efi_loader_signature {signature}, expected {probe.EL32:#x} (32-bit firmware)")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    missing = firmware.missing(firmware.OVMF_IA32)
    if missing:
        return cli.skipped(missing)

    failures = []
    with tempfile.TemporaryDirectory(prefix="uefi32-test-") as tmp:
        status, text = firmware.boot(tmp, ["-kernel", args.image, "-append", CMDLINE],
                                     firmware.OVMF_IA32, timeout=RUN_TIMEOUT,
                                     stop=lambda text: outcome(console_lines(text), None) is not None)
    lines = console_lines(text)
    print("\n".join(lines))
    if status == "timeout":
        failures.append(f"no end of the boot within {RUN_TIMEOUT} s")
    else:
        failures += outcome(lines, None if status == "returned" else status)
    return cli.report("handover", failures)


if __name__ == "__main__":
    sys.exit(main())
