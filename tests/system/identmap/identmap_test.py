#!/usr/bin/env python3
"""The decompressor's own identity map and early page-fault handler under
qemu (SeaBIOS, the multiboot test loader): the kernel proper placed above
4 GiB, where the loader's 4 GiB map does not reach, on both entries; and a
page fault that no mapping can cure, stopped with the fault report.

  identmap_test.py --list
  identmap_test.py --case NAME --loader loader.elf --image kernel-image
                   --syms pmode.syms --payload-constants payload_constants.h

Exit status: 0 pass, 1 fail, 77 skipped (no qemu).
"""
import re
import shutil
import sys
import tempfile

from harness import cli, image as kernel_image, loader as multiboot, probe, qemu

GiB = 1 << 30
MEMORY = "6G"                      # RAM [0, 3 GiB) and [4 GiB, 7 GiB)
MiB = 1 << 20
LOW_RESERVED = (MiB, 3 * GiB - MiB)  # the low RAM above 1 MiB ("$0" would be a limit)
HIGH_RAM = (4 * GiB, 7 * GiB)
# Above the CPU's physical address width (40 bits for qemu64 under TCG):
# the page the fault handler maps there has reserved bits set.
BEYOND_PHYS = 1 << 45
REPORT = re.compile(r"Unexpected page-fault:\nError Code: ([0-9a-f]{16})\nCR2: 0x([0-9a-f]{16})\n"
                    r"RIP relative to _head: 0x([0-9a-f]{16})\n\n\nStopping\.\n\n\n -- System halted")
ROOT_POINTER_SIZE = 36


def high_case(entry, boots, cpu=None):
    # Everything below 4 GiB is reserved, so the randomiser must place the
    # kernel proper in the high RAM, which only the decompressor's own
    # tables map (on demand, and its whole window before the hand-over).
    return dict(kind="boot", five_level=cpu is not None and "+la57" in cpu,
                c=multiboot.case(entry, 0x1234000, cpu=cpu,
                                 cmdline="quiet memmap=" + multiboot.memmap(LOW_RESERVED),
                                 avoid=[LOW_RESERVED], window=HIGH_RAM, boots=boots, vary=True))


CASES = {
    "entry64_kernel_above_4g": high_case(64, 3),
    "entry32_kernel_above_4g": high_case(32, 2),
    # The same on 5-level tables of the decompressor's own.
    "entry64_kernel_above_4g_la57": high_case(64, 2, cpu="max,+la57"),
    # The randomiser's SRAT lookup reads the root pointer that "acpi_rsdp="
    # names: there the handler's own mapping faults again, with the
    # reserved-bit error, and the boot stops with the report.
    "page_fault_report": dict(kind="fault", entry=64, cr2=BEYOND_PHYS,
                              cmdline=f"earlyprintk=serial,115200 acpi_rsdp={BEYOND_PHYS:#x}"),
}


def run_boot_case(case, loader, image, syms, constants):
    c = case["c"]
    needed = kernel_image.output_size(constants)
    with tempfile.TemporaryDirectory(prefix="identmap-test-") as tmp:
        running = multiboot.running_image(c["load"], image, syms)
        runs = qemu.parallel(lambda i: multiboot.boot_once(c, loader, [image], [], tmp, i, MEMORY), c["boots"])
    failures, seen = [], []
    for i, (status, texts) in enumerate(runs):
        print(texts[0], end="")
        found, facts = multiboot.check_boot(c, status, texts, needed, running)
        cr4 = re.search(r"^PROBE cr4=(0x[0-9a-f]+)", texts[0], re.M)
        if case["five_level"] and not (cr4 and int(cr4.group(1), 16) & probe.CR4_LA57):
            found.append(f"CR4.LA57 clear at the hand-over (cr4 {cr4.group(1) if cr4 else None})")
        failures += [f"boot {i + 1}: {f}" for f in found]
        seen.append(facts)
    if len({f["virt"] for f in seen}) < 2:
        failures.append(f"virtual base {seen[0]['virt']:#x} in all {len(seen)} boots")
    return failures


def symbol_at(offset, syms, sizes):
    for name, start in syms.items():
        if start <= offset < start + sizes.get(name, 0):
            return name
    return None


def run_fault_case(case, loader, image, syms, sizes):
    """The boot must stop in fatal_error with the report, on serial and VGA."""
    c = multiboot.case(case["entry"], 0x100000, cmdline=case["cmdline"])
    with tempfile.TemporaryDirectory(prefix="identmap-test-") as tmp:
        failures, text, screen = multiboot.halt_in_fatal_error(c, loader, [image], [], syms, sizes, tmp,
                                                               check_caller=False, memory_size=MEMORY)
    lines = text.split("\n", 1)
    body = lines[1].replace("\r\n", "\n") if len(lines) > 1 and lines[0].startswith("LOADER ") else ""
    m = REPORT.fullmatch(body)
    if not m:
        failures.append(f"serial after the loader: {body!r}, not the fault report ({REPORT.pattern!r})")
    else:
        error, cr2, rip = (int(g, 16) for g in m.groups())
        if not error & 0x8:
            failures.append(f"error code {error:#x} without the reserved-bit flag")
        if not case["cr2"] <= cr2 < case["cr2"] + ROOT_POINTER_SIZE:
            failures.append(f"CR2 {cr2:#x} not inside the root pointer at {case['cr2']:#x}")
        where = symbol_at(rip, syms, sizes)
        # The faulting read is the randomiser's look at the root pointer.
        if where is None or not re.search(r"rsdp|srat|acpi|immovable", where):
            failures.append(f"RIP offset {rip:#x} lies in {where}, not in the root-pointer lookup")
        if screen is not None:
            cells, _ = qemu.console_cells(body)
            wrong = [pos for pos, want in cells.items() if qemu.screen_char(screen, pos) != ord(want)]
            if wrong:
                failures.append(f"VGA text differs from the serial report at {len(wrong)} cells")
    return failures


def main():
    args = cli.parse_args(CASES, "--loader", "--image", "--syms", "--payload-constants")
    if shutil.which(qemu.QEMU) is None:
        return cli.skipped([qemu.QEMU])
    syms, sizes = kernel_image.read_syms(args.syms)
    case = CASES[args.case]
    if case["kind"] == "boot":
        failures = run_boot_case(case, args.loader, args.image, syms, args.payload_constants)
    else:
        failures = run_fault_case(case, args.loader, args.image, syms, sizes)
    return cli.report(args.case, failures)


if __name__ == "__main__":
    sys.exit(main())
