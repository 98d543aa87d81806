"""OVMF under qemu: the firmware builds the tests use, one boot with a
private copy of the variable store, and the UEFI Shell's startup script."""
import os
import shutil
import subprocess
import time
from typing import NamedTuple

from harness import disk, qemu

# The secure-boot builds of OVMF need SMM and a secure flash.
SMM_ARGS = ("-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on")


class Firmware(NamedTuple):
    code: str
    vars: str
    machine: tuple    # qemu options the build needs


OVMF_X64 = Firmware("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", ())
# 32-bit firmware (mixed mode): only the secure-boot build exists.
OVMF_IA32 = Firmware("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd",
                     SMM_ARGS)
# Secure Boot enforced with the snakeoil keys enrolled.
OVMF_SNAKEOIL = Firmware("/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd",
                         "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", SMM_ARGS)
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"

BOOT_TIMEOUT = 90      # seconds for one boot, the Shell's 5 s countdown included
SHELL_START = "UEFI-TEST-START"
SHELL_RETURNED = "UEFI-TEST-RETURNED"


def missing(*firmware, tools=()):
    """What boots under these builds need and this host lacks."""
    out = [p for p in (qemu.QEMU,) + tuple(tools) if shutil.which(p) is None]
    return out + [p for fw in firmware for p in (fw.code, fw.vars) if not os.path.exists(p)]


def back_in_firmware(*markers):
    """A stop condition: one of the markers printed and no probe line, so
    control went back to the firmware (its boot manager or Shell)."""
    return lambda text: "PROBE " not in text and any(m in text for m in markers)


# What the boot manager shows once an image started by -kernel returned.
BOOT_MANAGER = back_in_firmware("Shell> ", "EFI Internal Shell")


def shell_disk(tmp, files, command, extra=()):
    """A FAT disk with files in its root, extra (source, path) pairs, and a
    startup.nsh running command; after it, a return to the Shell powers the
    machine off."""
    nsh = os.path.join(tmp, "startup.nsh")
    with open(nsh, "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in
                        [f"echo {SHELL_START}", command, f"echo {SHELL_RETURNED}", "reset -s"]))
    return disk.make_fat(tmp, disk.in_root(*files) + list(extra) + disk.in_root(nsh))


def boot(tmp, args, firmware=OVMF_X64, stop=None, linger=0, timeout=BOOT_TIMEOUT):
    """One boot with a private copy of the variable store. Returns (status,
    serial text without carriage returns); status is qemu's exit status,
    "timeout", or "returned" when stop(text) became true (qemu is then
    stopped, after linger seconds more in which it may still end by
    itself)."""
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copyfile(firmware.vars, vars_copy)
    serial = os.path.join(tmp, "serial.txt")
    cmd = qemu.command(serials=[serial]) + list(firmware.machine) + [
        "-drive", f"if=pflash,format=raw,readonly=on,file={firmware.code}",
        "-drive", f"if=pflash,format=raw,file={vars_copy}"] + args
    proc = qemu.start(cmd)
    deadline = time.monotonic() + timeout
    status, marked = None, None
    try:
        while status is None:
            try:
                status = proc.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
            text = qemu.read_text(serial)
            if stop is not None and stop(text):
                if marked is None:
                    marked = time.monotonic()
                if time.monotonic() >= marked + linger:
                    status = "returned"
            elif time.monotonic() > deadline:
                status = "timeout"
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return status, qemu.read_text(serial)
