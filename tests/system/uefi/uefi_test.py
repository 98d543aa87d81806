#!/usr/bin/env python3
"""Boots kernel-image with the probe as its kernel proper under OVMF x64 and
checks the probe's report: the PE entry through qemu's -kernel and through
the UEFI Shell, and the 64-bit handover entry through the project's UEFI
test application (handover.efi) started by the Shell, and both entries a
loader uses through GRUB (x86_64-efi).

  uefi_test.py --list
  uefi_test.py --case NAME --image kernel-image [--app handover.efi]

Exit status: 0 pass, 1 fail, 77 skipped (no qemu, OVMF, mtools, app or GRUB).

Every boot, whatever the road, is held to the checks of harness/uefi.py.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

from harness import cli, firmware, grub, image as kernel_image, probe, qemu, uefi
from harness.uefi import APP_TYPE_OF_LOADER, case


def damage_elf_magic(data):
    """Changes the decoded kernel's "ELF" to "EXF": the first LZ4 block
    starts with a literal run holding the ELF header, so the frame still
    decodes and only the unpacker's ELF check can fail."""
    frame = kernel_image.pm_offset(data) + struct.unpack_from("<I", data, kernel_image.PAYLOAD_OFFSET)[0]
    token = frame + 8                       # after the magic and the first chunk word
    at, run = token + 1, data[token] >> 4
    if run == 15:
        while data[at] == 255:
            run, at = run + 255, at + 1
        run, at = run + data[at], at + 1
    if run < 4 or data[at:at + 4] != b"\x7fELF":
        raise ValueError("the first block does not start with the ELF magic as a literal")
    data[at + 2] = ord("X")


CASES = {
    # The load options qemu's -kernel hands over are the -append text as it
    # stands; with -initrd, OVMF adds " initrd=initrd" to them.
    "kernel_cmdline": case("kernel", append='nokaslr uefi-test=1 "two words"  tab\tend'),
    "kernel_initrd_option": case("kernel", append="nokaslr with-initrd",
                                 cmdline="nokaslr with-initrd initrd=initrd", initrd=True),
    "kernel_nokaslr_fixed": case("kernel", append="nokaslr", boots=2, same_base=True),
    "kernel_randomised": case("kernel", append="uefi-test=kaslr", boots=3, randomised=True),
    # The Shell hands over the whole invocation, program path first.
    "shell_load_options": case("shell", command=r"fs0:\kernel-image nokaslr shell-test=1",
                               cmdline=r"fs0:\kernel-image nokaslr shell-test=1"),
    "handover": case("app", command=r"fs0:\handover.efi nokaslr handover-test=1",
                     cmdline="nokaslr handover-test=1", type_of_loader=APP_TYPE_OF_LOADER),
    # The application first cuts the memory map into more than 300 pieces
    # that cannot merge: the e820 table overflows into its extension record.
    "handover_fragmented_map": case("app",
                                    command=r"fs0:\handover.efi fragment=160 nokaslr many-e820",
                                    cmdline="nokaslr many-e820",
                                    type_of_loader=APP_TYPE_OF_LOADER, min_e820=300),
    # A kernel proper that is not ELF: the stub says so and hands the
    # firmware an error status instead of halting in silence.
    "kernel_not_elf": case("kernel", append="nokaslr", image_edit=damage_elf_magic,
                           stub_error="Kernel is not a valid ELF file"),
    # ExitBootServices refuses a stale map key: the one retry with a fresh
    # map succeeds; a second refusal fails the exit.
    "exit_stale_key_once": case("app", command=r"fs0:\handover.efi stale_key=1 nokaslr stale-once",
                                cmdline="nokaslr stale-once", type_of_loader=APP_TYPE_OF_LOADER,
                                stale_keys=1),
    "exit_stale_key_twice": case("app", command=r"fs0:\handover.efi stale_key=2 nokaslr stale-twice",
                                 type_of_loader=APP_TYPE_OF_LOADER, stale_keys=2),
}
EXIT_FAILURE_LINES = ["EFI stub: ERROR: exit_boot() failed!",
                      "EFI stub: ERROR: efi_stub_entry() failed!"]
HALT_WATCH = 5         # seconds the machine is watched after the stub's last line

# GRUB x86_64-efi started by OVMF from \EFI\BOOT\BOOTX64.EFI of a FAT disk:
# The boot-protocol loader leaves boot services itself and enters the 32-bit entry with
# efi_info and an e820 table of its own making; the handover loader enters the
# 64-bit handover entry with its boot_params, and the stub does the rest.
# The command line is GRUB's: "BOOT_IMAGE=" and the path first.
GRUB_HANDOVER_TYPE_OF_LOADER = 0x21    # what the handover loader writes


def grub_case(initrd, args, **kw):
    return dict(case("grub", cmdline=f"BOOT_IMAGE={grub.KERNEL_PATH} {args}",
                     randomised="nokaslr" not in args.split(), **kw), initrd=initrd, args=args)


CASES.update({
    "grub_kernel": grub_case(grub.INITRD_COMMAND, "grub-test=efi-kernel", boots=3,
                             type_of_loader=grub.TYPE_OF_LOADER, stub=False),
    "grub_handover": grub_case(grub.HANDOVER_INITRD_COMMAND,
                               'nokaslr grub-test=efi-handover "two words"',
                               type_of_loader=GRUB_HANDOVER_TYPE_OF_LOADER),
})


# --- running qemu ------------------------------------------------------------

def run_grub_boot(c, image, tmp):
    modules = [grub.loader("x86_64-efi", i) for i in (grub.INITRD_COMMAND, grub.HANDOVER_INITRD_COMMAND)]
    load = grub.loader("x86_64-efi", c["initrd"])
    efi = grub.make_image("x86_64-efi", grub.config(load, c["args"], c["initrd"]), modules, tmp)
    initrd_path, _ = grub.make_initrd(tmp)
    fat = grub.make_fat(tmp, image, initrd_path, [(efi, "/EFI/BOOT/BOOTX64.EFI")])
    # On virtio-blk OVMF reads the image about twice as fast as from IDE.
    return firmware.boot(tmp, ["-drive", f"file={fat},format=raw,if=virtio"])


def run_boot(c, image, app, tmp):
    if c["road"] == "grub":
        return run_grub_boot(c, image, tmp)
    if c["image_edit"]:
        image = kernel_image.edited_copy(image, c["image_edit"], tmp)
    if c["road"] == "kernel":
        # The image returning to the firmware ends in the boot manager's
        # next options and the Shell: stop there.
        args = ["-kernel", image, "-append", c["append"]]
        if c["initrd"]:
            initrd = os.path.join(tmp, "initrd.img")
            with open(initrd, "wb") as f:
                f.write(bytes(range(256)) * 64)
            args += ["-initrd", initrd]
        return firmware.boot(tmp, args, stop=firmware.BOOT_MANAGER)
    fat = firmware.shell_disk(tmp, [image] + ([app] if c["road"] == "app" else []), c["command"])
    if c["stale_keys"] > 1:
        return firmware.boot(tmp, ["-drive", f"file={fat},format=raw"],
                             stop=firmware.back_in_firmware(EXIT_FAILURE_LINES[-1]), linger=HALT_WATCH)
    return firmware.boot(tmp, ["-drive", f"file={fat},format=raw"])


# --- reading the report ----------------------------------------------------

def check_stale_keys(c, status, text):
    """The wrapper made the first stale_keys calls stale; with more than
    one, the exit failed: both lines on COM1, nothing after them, and the
    machine halted there (neither ended nor back in the Shell)."""
    failures = []
    calls = re.findall(r"HANDOVER stale_key_call=(0x[0-9a-f]+)", text)
    want = [hex(i + 1) for i in range(c["stale_keys"])]
    if calls != want:
        failures.append(f"stale map keys made on calls {calls}, expected {want}")
    if c["stale_keys"] < 2:
        return failures
    lines = [l for l in qemu.plain_lines(text) if l]
    if lines[-2:] != EXIT_FAILURE_LINES:
        failures.append(f"last lines {lines[-2:]}, expected {EXIT_FAILURE_LINES}")
    if "PROBE " in text or firmware.SHELL_RETURNED in text:
        failures.append("the boot went on after the failed exit")
    if status != "returned":
        failures.append(f"qemu status {status}: expected the machine halted after the failure lines")
    return failures


def run_case(name, image, app):
    c = CASES[name]

    def one(i):
        try:
            with tempfile.TemporaryDirectory(prefix=f"uefi-test-{name}-") as tmp:
                return run_boot(c, image, app, tmp)
        except (OSError, subprocess.SubprocessError) as e:
            return f"not run ({e})", ""

    results = qemu.parallel(one, c["boots"])
    failures, bases = [], []
    for i, (status, text) in enumerate(results):
        print(f"--- boot {i + 1} of {c['boots']}: serial output")
        print(text, end="" if text.endswith("\n") else "\n")
        app_facts = probe.parse(text, "HANDOVER")
        if c["road"] == "app" and "error" in app_facts:
            failures.append(f"boot {i + 1}: handover.efi failed: {app_facts['error']}")
        failures += [f"boot {i + 1}: {x}" for x in check_stale_keys(c, status, text)]
        if c["stale_keys"] > 1:
            continue
        f, facts = uefi.check_boot(c, status, text, app_facts)
        if c["road"] == "grub":
            f += grub.check_loader_block(facts, image, grub.initrd_bytes())
        failures += [f"boot {i + 1}: {x}" for x in f]
        bases.append(facts.get("phys_base"))
    if c["same_base"] and len(set(bases)) != 1:
        failures.append(f"phys_base differs between boots with \"nokaslr\": {bases}")
    if c["randomised"] and len(set(bases)) == 1:
        failures.append(f"phys_base {bases[0]} in all {len(bases)} randomised boots")
    return failures


def main():
    args = cli.parse_args(CASES, "--image", ("--app", "the UEFI test application (handover.efi)"))
    c = CASES[args.case]
    missing = firmware.missing(firmware.OVMF_X64, tools=("mformat", "mcopy"))
    if c["road"] == "app" and not (args.app and os.path.exists(args.app)):
        missing.append(f"the UEFI test application ({args.app or 'not built'})")
    if c["road"] == "grub":
        missing += grub.missing("x86_64-efi", (grub.INITRD_COMMAND, grub.HANDOVER_INITRD_COMMAND))
    if missing:
        return cli.skipped(missing)
    return cli.report(args.case, run_case(args.case, args.image, args.app))


if __name__ == "__main__":
    sys.exit(main())
