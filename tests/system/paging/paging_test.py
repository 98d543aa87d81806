#!/usr/bin/env python3
"""Paging depth at the kernel proper's entry: kernel-image boots the probe
under qemu on a CPU with and without LA57, with and without "no5lvl", on
the boot-protocol road (the multiboot test loader, 64-bit and 32-bit
entries, handing over in 4-level or 5-level mode) and on the UEFI road
(OVMF x64, PE entry through -kernel). Each boot must pass every check that
the harness holds the road's boots to (loader.py, uefi.py), and the probe must
report CR4.LA57 as wanted, with EFER.LME set.

  paging_test.py --list
  paging_test.py --case NAME --loader loader.elf --image kernel-image
                 --syms pmode.syms --payload-constants payload_constants.h

Exit status: 0 pass, 1 fail, 77 skipped (a tool or firmware missing).
"""
import shutil
import sys
import tempfile

from harness import cli, firmware, image as kernel_image, loader as multiboot, probe, qemu, uefi

WITH_LA57 = "max,+la57"
WITHOUT_LA57 = "max,-la57"


def boot_case(entry, cpu, cmdline, five_level, flags=()):
    return dict(road="boot", five_level=five_level,
                c=multiboot.case(entry, 0x100000, flags, cpu=cpu, base=0x1000000, cmdline=cmdline))


def uefi_case(cpu, append, five_level):
    return dict(road="uefi", five_level=five_level, cpu=cpu,
                c=uefi.case("kernel", append=append))


CASES = {
    # The loader hands over in 4-level mode: switched up to 5 levels.
    "boot64_la57": boot_case(64, WITH_LA57, "nokaslr", True),
    "boot32_la57": boot_case(32, WITH_LA57, "nokaslr", True),
    # "no5lvl" or no LA57: the loader's 4 levels stay.
    "boot64_la57_no5lvl": boot_case(64, WITH_LA57, "nokaslr no5lvl", False),
    "boot64_without_la57": boot_case(64, WITHOUT_LA57, "nokaslr", False),
    # The loader hands over in 5-level mode ("la57"): kept, or switched down
    # to the 4-level table behind its first top entry for "no5lvl".
    "boot64_from_5level": boot_case(64, WITH_LA57, "nokaslr", True, ["la57"]),
    "boot64_from_5level_no5lvl": boot_case(64, WITH_LA57, "nokaslr no5lvl", False, ["la57"]),
    # OVMF runs 4-level paging: the stub switches just before the jump.
    "uefi_la57": uefi_case(WITH_LA57, "nokaslr", True),
    "uefi_la57_no5lvl": uefi_case(WITH_LA57, "nokaslr no5lvl", False),
    "uefi_without_la57": uefi_case(WITHOUT_LA57, "nokaslr", False),
}


def check_paging(case, facts):
    failures = []
    try:
        cr4 = int(facts["cr4"], 16)
        efer = int(facts["efer"], 16)
    except (KeyError, ValueError):
        return [f"no cr4/efer report from the probe: {facts.get('cr4')}, {facts.get('efer')}"]
    if bool(cr4 & probe.CR4_LA57) != case["five_level"]:
        failures.append(f"cr4 {cr4:#x}: LA57 {'clear' if case['five_level'] else 'set'}, expected "
                        f"{'5' if case['five_level'] else '4'}-level paging")
    if not efer & probe.EFER_LME:
        failures.append(f"efer {efer:#x}: LME clear")
    return failures


def run_boot_road(case, args):
    c = case["c"]
    syms, _ = kernel_image.read_syms(args.syms)
    needed = kernel_image.output_size(args.payload_constants)
    with tempfile.TemporaryDirectory(prefix="paging-test-") as tmp:
        image, modules, extra = multiboot.prepare(c, args.image, syms, tmp)
        running = multiboot.running_image(c["load"], image, syms)
        status, texts = multiboot.boot_once(c, args.loader, modules, extra, tmp, 0)
    for t in texts:
        print(t, end="")
    failures, _ = multiboot.check_boot(c, status, texts, needed, running)
    return failures + check_paging(case, probe.parse(texts[0]))


def run_uefi_road(case, args):
    c = case["c"]
    with tempfile.TemporaryDirectory(prefix="paging-test-") as tmp:
        status, text = firmware.boot(tmp, ["-kernel", args.image, "-append", c["append"], "-cpu", case["cpu"]],
                                     stop=firmware.BOOT_MANAGER)
    print(text, end="" if text.endswith("\n") else "\n")
    failures, facts = uefi.check_boot(c, status, text, {})
    return failures + check_paging(case, facts)


def main():
    args = cli.parse_args(CASES, "--loader", "--image", "--syms", "--payload-constants")
    case = CASES[args.case]
    missing = firmware.missing(firmware.OVMF_X64) if case["road"] == "uefi" else \
        [p for p in (qemu.QEMU,) if shutil.which(p) is None]
    if missing:
        return cli.skipped(missing)
    failures = run_boot_road(case, args) if case["road"] == "boot" else run_uefi_road(case, args)
    return cli.report(args.case, failures)


if __name__ == "__main__":
    sys.exit(main())
