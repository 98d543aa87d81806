#!/usr/bin/env python3
"""Boots kernel-image with the probe as its kernel proper under qemu
(SeaBIOS), through the multiboot test loader or GRUB (i386-pc), and checks
the probe's report.

  boot_test.py --list
  boot_test.py --case NAME --loader loader.elf --image kernel-image --syms pmode.syms
               --payload-constants payload_constants.h

Exit status: 0 pass, 1 fail, 77 skipped (no qemu, or no GRUB for its cases).
"""
import os
import re
import shutil
import struct
import sys
import tempfile

from harness import cli, grub, image as kernel_image, loader as multiboot, probe, qemu
from harness.loader import BLOB_AT, FIRMWARE_IS_NATIVE, INITRD_AT, NO_SLOTS, NOKASLR, case, memmap
from harness.probe import MiB


def corrupt_payload(data, pm_offset, syms):
    """Fills the first LZ4 block of the payload with 0xff: its literal run
    then never ends inside the block, which no decoder can accept."""
    frame = pm_offset + syms["kernel_payload"]
    block_len = struct.unpack_from("<I", data, frame + 4)[0]
    data[frame + 8:frame + 8 + block_len] = b"\xff" * block_len


def kernel_alignment_4k(data, pm_offset, syms):
    struct.pack_into("<I", data, kernel_image.KERNEL_ALIGNMENT, 0x1000)


FIVE_RANGES = [(0x30000000 + i * 2 * MiB, MiB) for i in range(5)]
HIGH_FLAGS = ["high", "setup_data", f"initrd={INITRD_AT:#x}"]
SRAT_WINDOW = (0x18000000, 0x1c000000)   # the only memory the firmware's SRAT calls fixed
BLOB_WINDOW = (0x4000000, 0x7000000)     # the same for the SRAT behind the blob's RSDP
SRAT_RANGES = [(0, SRAT_WINDOW[0], True), (SRAT_WINDOW[0], SRAT_WINDOW[1] - SRAT_WINDOW[0], False),
               (SRAT_WINDOW[1], 0x20000000 - SRAT_WINDOW[1], True)]
BLOB_RANGES = [(0, BLOB_WINDOW[0], True), (BLOB_WINDOW[0], BLOB_WINDOW[1] - BLOB_WINDOW[0], False),
               (BLOB_WINDOW[1], 0x20000000 - BLOB_WINDOW[1], True)]


CASES = {
    "entry32_low": case(32, 0x100000, base=0x1000000),
    "entry32_high": case(32, 0x1234000, base=0x1400000),
    "entry64_low": case(64, 0x100000, base=0x1000000),
    "entry64_high": case(64, 0x1234000, base=0x1400000),
    # Memory outside the file reads 0xCC: nothing may rely on zeroed memory.
    "entry32_filled": case(32, 0x1234000, ["fill", "setup_data"], base=0x1400000),
    "entry64_filled": case(64, 0x100000, ["fill", "setup_data"], base=0x1000000),
    # An uncleared block: every field outside the keep-list holds a pattern.
    "entry32_sentinel": case(32, 0x100000, ["sentinel", "fill"], base=0x1000000),
    # The first occurrences of the two words decide: the later one wins.
    "mem_encrypt_on": case(64, 0x100000, base=0x1000000, cmdline="nokaslr mem_encrypt=on",
                           mem_encrypt=True),
    "mem_encrypt_on_off_on": case(32, 0x100000, base=0x1000000,
                                  cmdline="mem_encrypt=on nokaslr mem_encrypt=off mem_encrypt=on"),
    # Without "nokaslr" the randomiser places the kernel proper, printing
    # nothing on VGA, nor on a serial console when one is configured.
    "randomised": case(64, 0x1234000, cmdline="quiet"),
    "randomised_serial": case(32, 0x100000, cmdline="earlyprintk=serial,0x3f8,115200"),
    # Eight boots with boot_params, command line, setup_data and an initial
    # RAM disk in the memory the kernel could go to: every base avoids them,
    # and the physical and the virtual bases vary.
    "randomised_spread": case(64, 0x1234000, HIGH_FLAGS, cmdline="quiet", boots=8, vary=True),
    # memmap= reservations and a mem= limit bound the choice.
    "randomised_memmap": case(32, 0x1234000, cmdline="memmap=" + memmap((0x2000000, 384 * MiB)),
                              avoid=[(0x2000000, 384 * MiB)], boots=2),
    "randomised_mem_limit": case(64, 0x100000, cmdline="mem=160M", window=(0, 160 * MiB), boots=2),
    # Five reserved ranges are more than the table holds: no physical
    # randomisation (the head's base stays), the virtual base still varies.
    "memmap_five_ranges": case(32, 0x1234000, base=0x1400000, boots=4, vary=True,
                               cmdline="memmap=" + memmap(*FIVE_RANGES),
                               console=(0, NO_SLOTS)),
    # The decompressor's console on the second port at 38400 baud (divisor 3);
    # the first port gets nothing of it.
    "earlyprintk_ttyS1": case(64, 0x1234000, base=0x1400000, com2=True, console=(1, NO_SLOTS),
                              cmdline="earlyprintk=ttyS1,38400 memmap=" + memmap(*FIVE_RANGES[:2])
                              + " memmap=" + memmap(*FIVE_RANGES[2:])),
    # The firmware's SRAT leaves one window not hot-pluggable: the kernel
    # proper goes there.
    "srat_window": case(64, 0x1234000, cmdline="quiet", srat=SRAT_RANGES, window=SRAT_WINDOW, boots=2),
    # "acpi_rsdp=" names another root pointer (the loader's blob) for the
    # SRAT lookup; acpi_rsdp_addr still holds the firmware's.
    "srat_acpi_rsdp": case(32, 0x100000, [f"blob={BLOB_AT:#x}"], cmdline=f"acpi_rsdp={BLOB_AT:#x}",
                           srat=SRAT_RANGES, blob_srat=BLOB_RANGES, window=BLOB_WINDOW, boots=2),
    # A loader's acpi_rsdp_addr is handed on unchecked.
    "loader_rsdp": case(64, 0x100000, ["rsdp=0x12345670"], base=0x1000000, rsdp=0x12345670),
    # Fatal errors: the exact text on serial and VGA, the CPU halted in
    # fatal_error.
    "corrupt_payload": case(64, 0x100000, cmdline="earlyprintk=serial,115200",
                            image_edit=corrupt_payload, fatal="Decoding failed"),
    "kernel_alignment_4k": case(32, 0x1234000, cmdline="nokaslr earlyprintk=ttyS0,115200",
                                image_edit=kernel_alignment_4k,
                                fatal="Destination physical address inappropriately aligned"),
    # CPUs the image cannot run on: the 32-bit head halts without a word.
    "no_long_mode": case(32, 0x100000, cpu="qemu32", halt_at="halt_forever"),
    "no_sse2": case(32, 0x100000, cpu="qemu64,-sse2", halt_at="halt_forever"),
    # Not on the native road: the 32-bit head goes on at the mixed-mode
    # resume in 64-bit mode, which halts as no 32-bit UEFI entry ran.
    "not_native": case(32, 0x1234000, patch={FIRMWARE_IS_NATIVE: 0}, halt_at="mixed_mode_unentered"),
}


def check_head32_tables(regs, xp_gdt, xp_idt, load, syms):
    """The 32-bit head's GDT and #VC-only IDT, as the halted CPU holds them."""
    failures = []
    gdt = load + syms["boot_gdt"]
    idt = load + syms["boot_idt32"]
    handler = load + syms["vc_handler32"]
    if not re.search(rf"GDT=\s+0*{gdt:x} 0000002f", regs):
        failures.append(f"GDT not boot_gdt at {gdt:#x} with limit 47")
    if not re.search(rf"IDT=\s+0*{idt:x} 000000ff", regs):
        failures.append(f"IDT not boot_idt32 at {idt:#x} with limit 0xff")
    words = qemu.read_words(xp_gdt)
    if words[:2] != [(gdt & 0xffff) << 16 | 47, gdt >> 16]:
        failures.append(f"null descriptor {words[:2]} does not point at the GDT")
    gates = qemu.read_words(xp_idt)
    want = [0] * 64
    want[58] = (handler & 0xffff) | 0x08 << 16
    want[59] = (handler & 0xffff0000) | 0x8e00
    if gates != want:
        bad = [i // 2 for i in range(64) if gates[i] != want[i]]
        failures.append(f"IDT gates differ from a lone #VC gate to {handler:#x} at vectors {sorted(set(bad))}")
    return failures


def check_head32_long_mode(regs, xp_top, xp_pdpt, xp_pd_first, xp_pd_last, top):
    """Long mode as the 32-bit head leaves it: its CR0, PAE, EFER.LME/LMA and
    the 4 GiB identity map of 2 MiB pages at `top`."""
    failures = []
    for reg, pattern in (("CR0", r"CR0=0*80050033\b"), ("CR3", rf"CR3=0*{top:x}\b"),
                         ("EFER", r"EFER=0*500\b")):
        if not re.search(pattern, regs):
            seen = re.search(reg + r"=(\S+)", regs)
            failures.append(f"{reg} not as the head leaves it: {seen.group(1) if seen else None}")
    cr4 = re.search(r"CR4=([0-9a-f]+)", regs)
    if not cr4 or not int(cr4.group(1), 16) & probe.CR4_PAE:
        failures.append("CR4.PAE clear")
    tables = {
        "top-level entry 0": (qemu.read_words(xp_top), [top + 0x1000 + 7, 0]),
        "second-level entries 0-3": (qemu.read_words(xp_pdpt),
                                     [w for i in range(4) for w in (top + 0x2000 + i * 0x1000 + 7, 0)]),
        "2 MiB entry 0": (qemu.read_words(xp_pd_first), [0x183, 0]),
        "2 MiB entry 2047": (qemu.read_words(xp_pd_last), [0xffe00183, 0]),
    }
    for what, (got, want) in tables.items():
        got = [w & ~0x60 if i % 2 == 0 else w for i, w in enumerate(got)]  # the CPU's accessed/dirty bits
        if got != want:
            failures.append(f"{what}: {[hex(w) for w in got]}, expected {[hex(w) for w in want]}")
    return failures


def run_halt_case(c, loader, image, syms, tmp):
    """The 32-bit head halting without a word (CPUs it cannot run on, or
    the mixed-mode resume without a 32-bit UEFI entry)."""
    failures = []
    load = c["load"]
    serial = os.path.join(tmp, "serial.txt")
    qmp = os.path.join(tmp, "qmp.sock")
    cmd = multiboot.qemu_command(c, loader, [image], [], [serial], qmp)
    # The halt loop is cli; hlt; jmp: a halted CPU's IP is 2 past it.
    halt_ip = load + syms[c["halt_at"]] + 2
    top = multiboot.decompressor_copy(load, image, syms) + syms["boot_page_tables"]
    proc = qemu.start(cmd)
    try:
        halted, monitor = qemu.wait_halted(proc, qmp, [
            f"xp /2wx {load + syms['boot_gdt']:#x}",
            f"xp /64wx {load + syms['boot_idt32']:#x}",
            f"xp /2wx {top:#x}",
            f"xp /8wx {top + 0x1000:#x}",
            f"xp /2wx {top + 0x2000:#x}",
            f"xp /2wx {top + 0x2000 + 2047 * 8:#x}"], (halt_ip, halt_ip + 1))
    finally:
        status = qemu.stop(proc)
    text = qemu.read_serial(serial)
    print(text, end="")
    regs = monitor[0] if monitor else ""
    if status is not None:
        failures.append(f"qemu ended (status {status}) instead of halting")
    if not halted:
        failures.append(f"CPU not seen halted at {c['halt_at']} ({halt_ip:#x}); last registers:\n" + regs)
    elif c["halt_at"] == "mixed_mode_unentered":
        if "CS64" not in regs:
            failures.append("halted outside 64-bit mode:\n" + regs)
        failures += check_head32_long_mode(regs, *monitor[3:], top)
    elif c["halt_at"] == "halt_forever":
        failures += check_head32_tables(*monitor[:3], load, syms)
    if any(not line.startswith("LOADER ") for line in text.splitlines()):
        failures.append("something printed after the loader")
    return failures


def run_fatal_case(c, loader, image, syms, sizes, tmp):
    """A boot that must end in fatal_error: the exact text on the serial
    console and in VGA text memory, the CPU halted in fatal_error."""
    image, modules, extra = multiboot.prepare(c, image, syms, tmp)
    failures, text, screen = multiboot.halt_in_fatal_error(c, loader, modules, extra, syms, sizes, tmp)
    console = ("\n\n" + NOKASLR + "\n\n" if not c["randomised"] else "") + \
        "\n\n" + c["fatal"] + "\n\n -- System halted"
    lines = text.split("\n", 1)
    if not lines[0].startswith("LOADER ") or len(lines) < 2:
        failures.append("no LOADER line")
    elif lines[1] != console.replace("\n", "\r\n"):
        failures.append(f"serial after the loader: {lines[1]!r}, expected {console.replace(chr(10), chr(13) + chr(10))!r}")
    if screen is not None:
        cells, _ = qemu.console_cells(console)
        wrong = [(pos, chr(qemu.screen_char(screen, pos)), want)
                 for pos, want in sorted(cells.items()) if qemu.screen_char(screen, pos) != ord(want)]
        if wrong:
            rows = qemu.screen_rows(screen)
            shown = {r: rows[r] for r in sorted({pos[0] for pos, _, _ in wrong})}
            failures.append(f"VGA text differs from {console!r} at {len(wrong)} cells; lines {shown}")
    return failures


def run_case(name, loader, image, syms_path, constants_path):
    c = CASES[name]
    syms, sizes = kernel_image.read_syms(syms_path)
    needed = kernel_image.output_size(constants_path)
    with tempfile.TemporaryDirectory(prefix="boot-test-") as tmp:
        if c["halt_at"]:
            return run_halt_case(c, loader, multiboot.patched_image(image, c, syms, tmp) if c["patch"] else image,
                                 syms, tmp)
        if c["fatal"]:
            return run_fatal_case(c, loader, image, syms, sizes, tmp)
        image, modules, extra = multiboot.prepare(c, image, syms, tmp)
        running = multiboot.running_image(c["load"], image, syms)
        runs = qemu.parallel(lambda i: multiboot.boot_once(c, loader, modules, extra, tmp, i), c["boots"])
    failures, seen = [], []
    for i, (status, texts) in enumerate(runs):
        for t in texts:
            print(t, end="")
        boot_failures, facts = multiboot.check_boot(c, status, texts, needed, running)
        prefix = f"boot {i + 1}: " if c["boots"] > 1 else ""
        failures += [prefix + f for f in boot_failures]
        seen.append(facts)
    if c["vary"]:
        # Equal bases over all boots: a fixed choice, not a random one.
        for what in (("phys",) if c["base"] is None else ()) + ("virt",):
            values = {f[what] for f in seen}
            if len(values) < 2:
                failures.append(f"{what} base {values.pop():#x} in all {c['boots']} boots")
    return failures

# --- GRUB i386-pc in front of the image ----------------------------------
# SeaBIOS boots GRUB from the first disk (boot.img, then core.img from
# sector 1); GRUB reads kernel-image and the initial RAM disk from a FAT
# disk and enters the 32-bit entry with its own boot_params. cmdline: what
# GRUB hands over, "BOOT_IMAGE=" and the path first, quoted words quoted.
GRUB_CASES = {
    "grub_kernel_nokaslr": dict(args='nokaslr grub-test=bios "two words"',
                                cmdline='BOOT_IMAGE=/kernel-image nokaslr grub-test=bios "two words"'),
    "grub_kernel_randomised": dict(args="grub-test=bios-kaslr",
                                   cmdline="BOOT_IMAGE=/kernel-image grub-test=bios-kaslr"),
}


def grub_bios_disks(image, args, tmp):
    """The boot disk (boot.img + core.img) and the FAT disk; the initrd's bytes."""
    load = grub.loader("i386-pc", grub.INITRD_COMMAND)
    core = grub.make_image("i386-pc", grub.config(load, args, grub.INITRD_COMMAND), ["biosdisk", load], tmp)
    folder, _ = grub.PLATFORMS["i386-pc"]
    disk = bytearray(open(os.path.join(folder, "boot.img"), "rb").read() + open(core, "rb").read())
    disk += bytes(-len(disk) % 512)
    boot_disk = os.path.join(tmp, "grub-boot.img")
    open(boot_disk, "wb").write(disk)
    initrd, data = grub.make_initrd(tmp)
    return boot_disk, grub.make_fat(tmp, image, initrd), data


def check_grub_boot(c, status, text, image, data, needed):
    failures = []
    facts = probe.parse(text)
    if status != qemu.DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {qemu.DEBUG_EXIT_PASS}"
                        + (" (GRUB's boot returned)" if grub.FAILED in text else ""))
    randomised = "nokaslr" not in c["args"].split()
    want = {"result": "pass", "relocs": "ok", "filler": "ok", "cmdline": c["cmdline"],
            "type_of_loader": hex(grub.TYPE_OF_LOADER), "idt": "0x0,0x0",
            "acpi_rsdp_addr": facts.get("rsdp_scan")}
    if not randomised:
        want["virt_base"] = hex(probe.KERNEL_VIRT_START)
    for key, value in want.items():
        if facts.get(key) != value:
            failures.append(f"{key}: expected {value}, got {facts.get(key)}")
    base = int(facts.get("phys_base", "0x1"), 16)
    ram = probe.ram_ranges(facts)
    if bad := probe.check_phys_base(base):
        failures += bad
    elif randomised and not any(a <= base and base + needed <= b for a, b in ram):
        failures.append(f"kernel [{base:#x}, {base + needed:#x}) not inside e820 RAM: "
                        + ", ".join(f"[{a:#x},{b:#x})" for a, b in ram))
    virt = int(facts.get("virt_base", "0x1"), 16) - probe.KERNEL_MAP
    if randomised:
        failures += probe.check_virt_offset(virt, needed)
    failures += probe.check_randomised_flag(int(facts.get("loadflags", "0x2"), 16), randomised,
                                            f"for {c['args']!r}")
    return failures + grub.check_loader_block(facts, image, data)


def run_grub_case(name, image, constants_path):
    c = GRUB_CASES[name]
    with tempfile.TemporaryDirectory(prefix="boot-test-grub-") as tmp:
        boot_disk, fat, data = grub_bios_disks(image, c["args"], tmp)
        serial = os.path.join(tmp, "serial.txt")
        # The FAT disk on AHCI: GRUB reads the image through the BIOS many
        # times faster than from the IDE disk.
        cmd = qemu.command(serials=[serial]) + [
            "-drive", f"file={boot_disk},format=raw,if=ide,index=0",
            "-device", "ahci,id=ahci", "-drive", f"file={fat},format=raw,if=none,id=fat",
            "-device", "ide-hd,drive=fat,bus=ahci.0"]
        status = qemu.run(cmd, multiboot.BOOT_TIMEOUT)
        text = qemu.read_serial(serial)
    print(text, end="")
    return check_grub_boot(c, status, text, image, data, kernel_image.output_size(constants_path))


def main():
    args = cli.parse_args(list(CASES) + list(GRUB_CASES), "--loader", "--image",
                          ("--syms", "symbols of the protected-mode part (nm -P)"),
                          ("--payload-constants", "the payload_constants.h the image was built with"))
    if shutil.which(qemu.QEMU) is None:
        return cli.skipped([qemu.QEMU])
    if args.case in GRUB_CASES:
        missing = grub.missing("i386-pc")
        if missing:
            return cli.skipped(missing)
        failures = run_grub_case(args.case, args.image, args.payload_constants)
    else:
        if (CASES[args.case]["srat"] or CASES[args.case]["blob_srat"]) and shutil.which("iasl") is None:
            return cli.skipped(["iasl"])
        if kernel_image.image_facts(args.image)["kernel_alignment"] != 0x200000:
            print("FAIL: the cases assume kernel_alignment 0x200000")
            return 1
        failures = run_case(args.case, args.loader, args.image, args.syms, args.payload_constants)
    return cli.report(args.case, failures)


if __name__ == "__main__":
    sys.exit(main())
