#!/usr/bin/env python3
"""Boots kernel-image with the probe under OVMF x64 and checks the initial
RAM disk and the event log the stub hands over:

  kernel      -kernel with -initrd: the initrd comes from OVMF's LoadFile2
              provider (the load options end in " initrd=initrd").
  shell_files the UEFI Shell starts the image with two "initrd=" files from
              the FAT disk, one under a directory named with '/'.
  tpm         -kernel with -initrd and a software TPM (swtpm, tpm-crb): the
              initrd and the load options are measured into PCR 9 as
              tagged events whose SHA-256 digests are those of the initrd
              file and of the load options, and the published event log
              walks cleanly from its header event to its end.

  uefi_initrd_test.py --list
  uefi_initrd_test.py --case NAME --image kernel-image

Exit status: 0 pass, 1 fail, 77 skipped (a tool or the firmware missing).
The boot itself is held to the checks of harness/uefi.py.
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import time
import zlib

from harness import cli, firmware, uefi

INITRD_TABLE_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
EVENT_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
FROM_PROVIDER = "EFI stub: Loaded initrd from MOVRA_EFI_INITRD_MEDIA_GUID device path"
FROM_FILES = "EFI stub: Loaded initrd from command line option"
MEASURED = "EFI stub: Measured initrd data into PCR 9"

PCR_INITRD = 9
EV_EVENT_TAG = 6

CASES = ["kernel", "shell_files", "tpm"]


def contents(n, seed):
    """Deterministic bytes that do not repeat within a page."""
    return bytes((seed + i * 7 + (i >> 9)) & 0xFF for i in range(n))


def start_swtpm(tmp):
    state = os.path.join(tmp, "tpm")
    os.mkdir(state)
    sock = os.path.join(tmp, "swtpm.sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={sock}", "--flags", "not-need-init",
                             "--log", "level=0"], stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise OSError("swtpm did not start")
        time.sleep(0.05)
    return proc, ["-chardev", f"socket,id=chrtpm,path={sock}",
                  "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-crb,tpmdev=tpm0"]


def run(name, image, tmp):
    """One boot; returns (case record of uefi_test, expected initrd bytes,
    qemu status, serial text)."""
    if name == "shell_files":
        a, b = contents(70000, 1), contents(5000, 2)
        a_path = os.path.join(tmp, "a.img")
        with open(a_path, "wb") as f:
            f.write(a)
        sub = os.path.join(tmp, "dir")
        os.mkdir(sub)
        with open(os.path.join(sub, "b.img"), "wb") as f:
            f.write(b)
        command = r"fs0:\kernel-image nokaslr initrd=\a.img initrd=/dir/b.img"
        fat = firmware.shell_disk(tmp, [image, a_path], command, [(os.path.join(sub, "b.img"), "/dir/b.img")])
        c = uefi.case("shell", command=command, cmdline=command)
        status, text = firmware.boot(tmp, ["-drive", f"file={fat},format=raw"])
        return c, a + b, status, text

    data = contents(300000, 3)
    initrd = os.path.join(tmp, "initrd.img")
    with open(initrd, "wb") as f:
        f.write(data)
    append = f"nokaslr initrd-{name}"
    c = uefi.case("kernel", append=append, cmdline=append + " initrd=initrd", initrd=True)
    args = ["-kernel", image, "-append", append, "-initrd", initrd]
    swtpm = None
    try:
        if name == "tpm":
            swtpm, tpm_args = start_swtpm(tmp)
            args += tpm_args
        status, text = firmware.boot(tmp, args, stop=firmware.BOOT_MANAGER)
    finally:
        if swtpm is not None:
            swtpm.kill()
            swtpm.wait()
    return c, data, status, text


def check_event_log(log, facts, initrd, load_options):
    """The tagged events the stub logged: PCR 9, EV_EVENT_TAG, the ids and
    description lengths (with their NUL) of the measure table, and SHA-256
    digests of the initrd and of the load options as the firmware gave them
    (UTF-16 with the terminating NUL)."""
    if not log.startswith("0x"):
        return [f"event_log={log}: no readable event log"]
    version, size, _final, events = (int(v, 16) for v in log.split(","))
    if version != 2 or size == 0 or events == 0:
        return [f"event_log={log}: expected a crypto-agile log with events"]
    tagged = [v.split(",") for k, v in sorted(facts.items()) if k.startswith("event_log.tagged.")]
    failures = []
    options = (load_options + "\0").encode("utf-16-le")
    for tag, description, measured in ((0x8F3B22EC, "Movra initrd", initrd),
                                       (0x8F3B22ED, "LOADED_IMAGE::LoadOptions", options)):
        want = [hex(PCR_INITRD), hex(EV_EVENT_TAG), hex(tag), hex(len(description) + 1),
                hashlib.sha256(measured).hexdigest()]
        got = [t for t in tagged if t[2] == hex(tag)]
        if got != [want]:
            failures.append(f"tagged event {tag:#x}: expected {want}, got {got}")
    if len(tagged) != 2:
        failures.append(f"expected exactly two tagged events, got {tagged}")
    return failures


def check(name, c, data, status, text):
    failures, facts = uefi.check_boot(c, status, text, {})
    initrd = facts.get("initrd")
    if not initrd:
        return failures + ["no initrd report"]
    _addr, size, crc = initrd.split(",")
    if int(size, 16) != len(data) or crc != hex(zlib.crc32(data)):
        failures.append(f"initrd={initrd}: expected size {len(data):#x} and crc32 {zlib.crc32(data):#x}")
    tables = [v.split(",") for k, v in facts.items()
              if k.startswith("efi_table.") and v.startswith(INITRD_TABLE_GUID + ",")]
    if len(tables) != 1 or tables[0][2] != "0x10":
        failures.append(f"initrd table {INITRD_TABLE_GUID}: {tables}")
    loaded = FROM_FILES if name == "shell_files" else FROM_PROVIDER
    if loaded not in text:
        failures.append(f"no \"{loaded}\" on the console")
    log = facts.get("event_log", "none")
    if name == "tpm":
        if MEASURED not in text:
            failures.append(f"no \"{MEASURED}\" on the console")
        failures += check_event_log(log, facts, data, c["cmdline"])
    else:
        if MEASURED in text:
            failures.append(f"\"{MEASURED}\" without a TPM")
        if log != "none":
            failures.append(f"event_log={log} without a TPM")
    return failures


def main():
    args = cli.parse_args(CASES, "--image")
    missing = firmware.missing(firmware.OVMF_X64, tools=["mformat", "mcopy", "mmd"] +
                               (["swtpm"] if args.case == "tpm" else []))
    if missing:
        return cli.skipped(missing)
    with tempfile.TemporaryDirectory(prefix=f"uefi-initrd-{args.case}-") as tmp:
        c, data, status, text = run(args.case, args.image, tmp)
    print(text, end="" if text.endswith("\n") else "\n")
    return cli.report(args.case, check(args.case, c, data, status, text))


if __name__ == "__main__":
    sys.exit(main())
