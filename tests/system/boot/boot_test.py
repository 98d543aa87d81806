#!/usr/bin/env python3
"""Boots kernel-image with the probe as its kernel proper under qemu
(SeaBIOS), through the multiboot test loader or GRUB (i386-pc), and checks
the probe's report.

  boot_test.py --list
  boot_test.py --case NAME --loader loader.elf --image kernel-image --syms pmode.syms
               --payload-constants payload_constants.h

Exit status: 0 pass, 1 fail, 77 skipped (no qemu, or no GRUB for its cases).
"""
import argparse
import concurrent.futures
import importlib.util
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

QEMU = "qemu-system-x86_64"
BOOT_TIMEOUT = 60      # seconds for a boot that should reach the probe
HALT_WAIT = 20         # seconds to see the CPU halted in the image
DEBUG_EXIT_PASS = 33   # probe wrote 0x10 to the debug exit port

FIRMWARE_IS_NATIVE = "_ZN3efi18firmware_is_nativeE"  # u8 efi::firmware_is_native
FATAL_ERROR = "_ZN4boot11fatal_errorEPKc"             # boot::fatal_error(const char*)
HLT = "_ZN4arch3hltEv"                                # arch::hlt(), fatal_error's halt loop
KERNEL_MAP = 0xffffffff80000000   # virtual minus physical link address of the kernel proper
KERNEL_WINDOW = 0x40000000        # the kernel mapping area the virtual base must keep it in
MIN_BASE = 0x1000000
MiB = 0x100000
NO_SLOTS = "Physical KASLR disabled: no suitable memory region!"
NOKASLR = "KASLR disabled: 'nokaslr' on cmdline."
HIGH_BASE = 0x10000000            # where the loader's "high" option puts its records
INITRD_AT = 0x18000000
INITRD_SIZE = 0x100000
BLOB_AT = 0x11000000
VGA_COLS, VGA_LINES = 80, 25

_spec = importlib.util.spec_from_file_location(
    "grub_images", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "grub", "grub_images.py"))
grub = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(grub)


def case(entry, load, flags=(), cpu=None, base=None, halt_at=None, patch=None, cmdline="nokaslr",
         mem_encrypt=False, randomised=None, com2=False, console=None, boots=1, avoid=(),
         window=None, srat=None, blob_srat=None, fatal=None, image_edit=None, rsdp=None, vary=False):
    """base: the phys_base the probe must report (None: the randomiser
    chooses it, inside one e820 RAM entry and clear of every avoided area);
    halt_at: the image symbol whose halt loop the CPU must be found in
    instead (nothing printed); patch: {symbol: byte} written into a copy of
    the image; mem_encrypt: xloadflags bit 7 expected set; randomised:
    loadflags bit 1 set and a random virtual base (default: without
    "nokaslr"); com2: a second serial port; console: (port index, text) the
    decompressor's whole serial output on that port, the other port getting
    none of it (VGA shows the same text); boots: boots run at once; vary:
    their random bases (physical unless `base` fixes it, and virtual) must
    not all be equal; avoid: (start, size) ranges the kernel proper
    must not touch, besides the loader's records; window: (start, end) it
    must lie in; srat: (base, length, hot-pluggable) memory-affinity ranges
    given to the firmware with -acpitable; blob_srat: the same, behind an
    RSDP of the loader's blob at BLOB_AT; fatal: the message the boot must
    halt with in fatal_error, on serial and VGA; image_edit: a function
    changing a copy of the image; rsdp: acpi_rsdp_addr preset by the
    loader."""
    if randomised is None:
        randomised = "nokaslr" not in cmdline.split()
    return dict(entry=entry, load=load, flags=list(flags), cpu=cpu, base=base,
                halt_at=halt_at, patch=patch or {}, cmdline=cmdline,
                mem_encrypt=mem_encrypt, randomised=randomised, com2=com2, console=console,
                boots=boots, avoid=list(avoid), window=window, srat=srat, blob_srat=blob_srat,
                fatal=fatal, image_edit=image_edit, rsdp=rsdp, vary=vary)


def corrupt_payload(data, pm_offset, syms):
    """Fills the first LZ4 block of the payload with 0xff: its literal run
    then never ends inside the block, which no decoder can accept."""
    frame = pm_offset + syms["kernel_payload"]
    block_len = struct.unpack_from("<I", data, frame + 4)[0]
    data[frame + 8:frame + 8 + block_len] = b"\xff" * block_len


def kernel_alignment_4k(data, pm_offset, syms):
    struct.pack_into("<I", data, 0x230, 0x1000)


def memmap(*ranges):
    return ",".join(f"{size // MiB}M${start:#x}" for start, size in ranges)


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

SETUP_DATA_CHAIN = [(0x1, 0x14), (0x5, 0x10), (0x80000000, 0x18)]  # what "setup_data" builds


def image_facts(path):
    data = open(path, "rb").read()
    setup_sects = data[0x1F1] or 4
    return {
        "pm_offset": (setup_sects + 1) * 512,
        "kernel_alignment": struct.unpack_from("<I", data, 0x230)[0],
        "init_size": struct.unpack_from("<I", data, 0x260)[0],
    }


def read_syms(path):
    """name -> (offset, size) of the protected-mode part's symbols."""
    syms, sizes = {}, {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 3:
            syms[parts[0]] = int(parts[2], 16)
            sizes[parts[0]] = int(parts[3], 16) if len(parts) >= 4 else 0
    return syms, sizes


def output_size(constants_path):
    """The bytes the kernel proper occupies from its base: the larger of the
    decoded length and its footprint, in whole 2 MiB."""
    text = open(constants_path).read()
    value = {k: int(v, 16) for k, v in re.findall(r"#define PAYLOAD_(\w+) (0x[0-9a-f]+)", text)}
    need = max(value["KERNEL_FOOTPRINT"], value["OUTPUT_LEN"])
    return (need + 2 * MiB - 1) // (2 * MiB) * (2 * MiB)


def patched_image(image, c, syms, tmp):
    data = bytearray(open(image, "rb").read())
    pm_offset = image_facts(image)["pm_offset"]
    for sym, value in c["patch"].items():
        data[pm_offset + syms[sym]] = value
    if c["image_edit"]:
        c["image_edit"](data, pm_offset, syms)
    out = os.path.join(tmp, "kernel-image")
    open(out, "wb").write(data)
    return out


def srat_source(ranges):
    """iasl data-table source of an SRAT with one memory-affinity entry per
    (base, length, hot-pluggable) range."""
    lines = ['[0004] Signature : "SRAT"', "[0004] Table Length : 00000000", "[0001] Revision : 03",
             "[0001] Checksum : 00", '[0006] Oem ID : "BOOTT "', '[0008] Oem Table ID : "SRATTEST"',
             "[0004] Oem Revision : 00000001", '[0004] Asl Compiler ID : "INTL"',
             "[0004] Asl Compiler Revision : 00000000", "[0004] Table Revision : 00000001",
             "[0008] Reserved : 0000000000000000"]
    for base, length, hotplug in ranges:
        lines += ["", "[0001] Subtable Type : 01", "[0001] Length : 28",
                  "[0004] Proximity Domain : 00000000", "[0002] Reserved1 : 0000",
                  f"[0008] Base Address : {base:016X}", f"[0008] Address Length : {length:016X}",
                  "[0004] Reserved2 : 00000000",
                  f"[0004] Flags (decoded below) : {1 | (2 if hotplug else 0):08X}",
                  "Enabled : 1", f"Hot Pluggable : {int(hotplug)}", "Non-Volatile : 0",
                  "[0008] Reserved3 : 0000000000000000"]
    return "\n".join(lines) + "\n"


def compile_srat(ranges, tmp, name):
    src = os.path.join(tmp, name + ".asl")
    open(src, "w").write(srat_source(ranges))
    out = os.path.join(tmp, name)
    subprocess.run(["iasl", "-p", out, src], check=True, stdout=subprocess.DEVNULL)
    return out + ".aml"


def checksum_fix(table, at):
    table[at] = (-sum(table) + table[at]) % 256


def acpi_blob(srat, address):
    """A revision-0 RSDP, an RSDT naming one table and that SRAT, for
    loading at `address`."""
    rsdt_at, srat_at = 0x40, 0x100
    rsdp = bytearray(b"RSD PTR " + b"\0" + b"BOOTT " + b"\0" + struct.pack("<I", address + rsdt_at))
    checksum_fix(rsdp, 8)
    rsdt = bytearray(b"RSDT" + struct.pack("<I", 40) + b"\1\0" + b"BOOTT " + b"RSDTTEST" +
                     struct.pack("<I", 1) + b"INTL" + struct.pack("<I", 0) +
                     struct.pack("<I", address + srat_at))
    checksum_fix(rsdt, 9)
    blob = bytearray(srat_at) + srat
    blob[0:len(rsdp)] = rsdp
    blob[rsdt_at:rsdt_at + len(rsdt)] = rsdt
    return bytes(blob)


def console_cells(text, x=0, y=0):
    """{(line, column): char} that the decompressor's VGA output writes for
    `text` from the cursor (x, y), without scrolling."""
    cells = {}
    for ch in text:
        if ch != "\n":
            cells[(y, x)] = ch
            x += 1
        if ch == "\n" or x == VGA_COLS:
            x, y = 0, y + 1
    assert y < VGA_LINES
    return cells, (x, y)


def qmp_monitor(sock_path, commands):
    """Runs human-monitor commands over QMP; returns their outputs."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(sock_path)
    f = s.makefile("rw")

    def call(cmd, **args):
        f.write(json.dumps({"execute": cmd, "arguments": args} if args else {"execute": cmd}) + "\n")
        f.flush()
        while True:
            msg = json.loads(f.readline())
            if "return" in msg or "error" in msg:
                return msg

    json.loads(f.readline())  # greeting
    call("qmp_capabilities")
    out = [call("human-monitor-command", **{"command-line": c}).get("return", "") for c in commands]
    s.close()
    return out


def read_words(xp_output):
    return [int(w, 16) for line in xp_output.splitlines() for w in line.split(":", 1)[1].split()]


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
    words = read_words(xp_gdt)
    if words[:2] != [(gdt & 0xffff) << 16 | 47, gdt >> 16]:
        failures.append(f"null descriptor {words[:2]} does not point at the GDT")
    gates = read_words(xp_idt)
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
    if not cr4 or not int(cr4.group(1), 16) & 0x20:
        failures.append("CR4.PAE clear")
    tables = {
        "top-level entry 0": (read_words(xp_top), [top + 0x1000 + 7, 0]),
        "second-level entries 0-3": (read_words(xp_pdpt),
                                     [w for i in range(4) for w in (top + 0x2000 + i * 0x1000 + 7, 0)]),
        "2 MiB entry 0": (read_words(xp_pd_first), [0x183, 0]),
        "2 MiB entry 2047": (read_words(xp_pd_last), [0xffe00183, 0]),
    }
    for what, (got, want) in tables.items():
        got = [w & ~0x60 if i % 2 == 0 else w for i, w in enumerate(got)]  # the CPU's accessed/dirty bits
        if got != want:
            failures.append(f"{what}: {[hex(w) for w in got]}, expected {[hex(w) for w in want]}")
    return failures


def read_serial(path):
    return open(path, newline="", errors="replace").read() if os.path.exists(path) else ""


def prepare(c, image, syms, tmp):
    """The image copy, extra modules and qemu options a case needs."""
    if c["patch"] or c["image_edit"]:
        image = patched_image(image, c, syms, tmp)
    modules, extra = [image], []
    if any(f.startswith("initrd=") for f in c["flags"]):
        path = os.path.join(tmp, "initrd")
        open(path, "wb").write(os.urandom(INITRD_SIZE))
        modules.append(path)
    if c["blob_srat"]:
        path = os.path.join(tmp, "blob")
        open(path, "wb").write(acpi_blob(open(compile_srat(c["blob_srat"], tmp, "blob-srat"), "rb").read(),
                                         BLOB_AT))
        modules.append(path)
    if c["srat"]:
        extra += ["-acpitable", "file=" + compile_srat(c["srat"], tmp, "srat")]
    return image, modules, extra


def qemu_command(c, loader, modules, extra, serials, qmp=None):
    append = " ".join([f"entry={c['entry']}", f"load={c['load']:#x}"] + c["flags"] + ["--", c["cmdline"]])
    cmd = [QEMU, "-m", "512M", "-no-reboot", "-display", "none", "-net", "none"]
    for path in serials:
        cmd += ["-serial", f"file:{path}"]
    cmd += ["-monitor", "none", "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
            "-kernel", loader, "-initrd", ",".join(modules), "-append", append] + extra
    if c["cpu"]:
        cmd += ["-cpu", c["cpu"]]
    if qmp:
        cmd += ["-qmp", f"unix:{qmp},server=on,wait=off"]
    return cmd


def wait_halted(proc, qmp, commands, halted_at):
    """Polls the monitor until the CPU is halted with its IP in
    [halted_at[0], halted_at[1]); returns (halted, monitor outputs)."""
    monitor = []
    deadline = time.monotonic() + HALT_WAIT
    while time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.5)
        if not os.path.exists(qmp):
            continue
        try:
            monitor = qmp_monitor(qmp, ["info registers"] + commands)
        except (OSError, ValueError):
            continue  # not listening yet, or qemu has just ended
        ip = re.search(r"[ER]IP=([0-9a-f]+)", monitor[0])
        if "HLT=1" in monitor[0] and ip and halted_at[0] <= int(ip.group(1), 16) < halted_at[1]:
            return True, monitor
    return False, monitor


def decompressor_copy(load, image, syms):
    """Where the head moves the image before the decompressor runs: the
    copy ends at the aligned base (at least 16 MiB) + init_size."""
    facts = image_facts(image)
    align = facts["kernel_alignment"]
    base = max((load + align - 1) // align * align, MIN_BASE)
    return base + facts["init_size"] - (syms["image_end"] - syms["_head"])


def run_halt_case(c, loader, image, syms, tmp):
    """The 32-bit head halting without a word (CPUs it cannot run on, or
    the mixed-mode resume without a 32-bit UEFI entry)."""
    failures = []
    load = c["load"]
    serial = os.path.join(tmp, "serial.txt")
    qmp = os.path.join(tmp, "qmp.sock")
    cmd = qemu_command(c, loader, [image], [], [serial], qmp)
    print("run:", " ".join(cmd))
    # The halt loop is cli; hlt; jmp: a halted CPU's IP is 2 past it.
    halt_ip = load + syms[c["halt_at"]] + 2
    top = decompressor_copy(load, image, syms) + syms["boot_page_tables"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    try:
        halted, monitor = wait_halted(proc, qmp, [
            f"xp /2wx {load + syms['boot_gdt']:#x}",
            f"xp /64wx {load + syms['boot_idt32']:#x}",
            f"xp /2wx {top:#x}",
            f"xp /8wx {top + 0x1000:#x}",
            f"xp /2wx {top + 0x2000:#x}",
            f"xp /2wx {top + 0x2000 + 2047 * 8:#x}"], (halt_ip, halt_ip + 1))
    finally:
        status = proc.poll()
        proc.kill()
        proc.wait()
    text = read_serial(serial)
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
    failures = []
    image, modules, extra = prepare(c, image, syms, tmp)
    serial = os.path.join(tmp, "serial.txt")
    qmp = os.path.join(tmp, "qmp.sock")
    vga = os.path.join(tmp, "vga.bin")
    cmd = qemu_command(c, loader, modules, extra, [serial], qmp)
    print("run:", " ".join(cmd))
    copy = decompressor_copy(c["load"], image, syms)
    fatal_at, hlt_at = copy + syms[FATAL_ERROR], copy + syms[HLT]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    try:
        halted, monitor = wait_halted(proc, qmp, [f'pmemsave 0xb8000 {VGA_COLS * VGA_LINES * 2} "{vga}"'],
                                      (hlt_at, hlt_at + max(sizes[HLT], 1)))
        if halted:
            # Halted in arch::hlt: its caller, from the return address, must be fatal_error.
            rsp = int(re.search(r"RSP=([0-9a-f]+)", monitor[0]).group(1), 16)
            ret = read_words(qmp_monitor(qmp, [f"xp /2wx {rsp:#x}"])[0])
            ret = ret[0] | ret[1] << 32
            if not fatal_at <= ret < fatal_at + sizes[FATAL_ERROR]:
                failures.append(f"halted in arch::hlt called from {ret:#x}, not from fatal_error at {fatal_at:#x}")
    finally:
        status = proc.poll()
        proc.kill()
        proc.wait()
    text = read_serial(serial)
    print(text, end="")
    if status is not None:
        failures.append(f"qemu ended (status {status}) instead of halting")
    if not halted:
        failures.append(f"CPU not seen halted in fatal_error's arch::hlt ({hlt_at:#x}); last registers:\n"
                        + (monitor[0] if monitor else ""))
    console = ("\n\n" + NOKASLR + "\n\n" if not c["randomised"] else "") + \
        "\n\n" + c["fatal"] + "\n\n -- System halted"
    lines = text.split("\n", 1)
    if not lines[0].startswith("LOADER ") or len(lines) < 2:
        failures.append("no LOADER line")
    elif lines[1] != console.replace("\n", "\r\n"):
        failures.append(f"serial after the loader: {lines[1]!r}, expected {console.replace(chr(10), chr(13) + chr(10))!r}")
    if halted:
        screen = open(vga, "rb").read()
        cells, _ = console_cells(console)
        wrong = [(pos, chr(screen[(pos[0] * VGA_COLS + pos[1]) * 2]), want)
                 for pos, want in sorted(cells.items()) if screen[(pos[0] * VGA_COLS + pos[1]) * 2] != ord(want)]
        if wrong:
            rows = sorted({pos[0] for pos, _, _ in wrong})
            shown = {r: bytes(screen[r * VGA_COLS * 2:(r + 1) * VGA_COLS * 2:2]).decode("latin-1").rstrip()
                     for r in rows}
            failures.append(f"VGA text differs from {console!r} at {len(wrong)} cells; lines {shown}")
    return failures


def boot_once(c, loader, modules, extra, tmp, index):
    serials = [os.path.join(tmp, f"com{i + 1}-{index}.txt") for i in range(2 if c["com2"] else 1)]
    cmd = qemu_command(c, loader, modules, extra, serials)
    print("run:", " ".join(cmd))
    try:
        status = subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=BOOT_TIMEOUT).returncode
    except subprocess.TimeoutExpired:
        status = "timeout"
    return status, [read_serial(p) for p in serials]


def ranges_overlap(a_start, a_size, b_start, b_size):
    return a_start < b_start + b_size and b_start < a_start + a_size


def check_boot(c, status, texts, needed, running_image):
    """Checks one boot's report; returns (failures, facts). running_image:
    (start, size) of the decompressor's copy up to the end of its init_size
    window, which the kernel proper must not overwrite."""
    failures = []
    text = texts[0]
    facts_seen = {}
    for line in text.splitlines():
        m = re.match(r"PROBE (\S+?)=(.*)$", line)
        if m:
            facts_seen[m.group(1)] = m.group(2)
    loader = {}
    loader_line = re.search(r"^LOADER (.*)$", text, re.M)
    if loader_line:
        loader = dict(w.split("=", 1) for w in loader_line.group(1).split() if "=" in w)
    flags, cmdline = c["flags"], c["cmdline"]

    def expect_eq(key, want):
        got = facts_seen.get(key)
        if got != want:
            failures.append(f"{key}: expected {want}, got {got}")

    def fact(key, default):
        try:
            return int(facts_seen.get(key, default), 16)
        except ValueError:
            return int(default, 16)

    if status != DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {DEBUG_EXIT_PASS}")
    expect_eq("result", "pass")
    expect_eq("relocs", "ok")
    expect_eq("filler", "ok")
    base = fact("phys_base", "0x1")
    if c["base"] is not None:
        expect_eq("phys_base", hex(c["base"]))
    elif base % 0x200000 or base < MIN_BASE:
        failures.append(f"phys_base {base:#x}: not a 2 MiB-aligned base from 16 MiB on")
    else:
        ram = [tuple(int(v, 16) for v in facts_seen[k].split(",")) for k in facts_seen
               if re.fullmatch(r"e820\.\d+", k)]
        if not any(t == 1 and a <= base and base + needed <= a + n for a, n, t in ram):
            failures.append(f"kernel [{base:#x}, {base + needed:#x}) not inside one e820 RAM entry: {ram}")
        avoided = [("running decompressor", hex(running_image[0]), running_image[1]),
                   ("boot_params", loader.get("boot_params"), 0x1000),
                   ("command line", loader.get("cmdline"), len(cmdline) + 1)]
        if loader.get("setup_data", "0x0") != "0x0":
            avoided.append(("setup_data", loader["setup_data"], 0x1000))  # the loader's chain and target
        initrd = loader.get("initrd", "0x0,0x0").split(",")
        if int(initrd[1], 16):
            avoided.append(("initial RAM disk", initrd[0], int(initrd[1], 16)))
        avoided += [("reserved range", hex(start), size) for start, size in c["avoid"]]
        for what, start, size in avoided:
            if start is not None and ranges_overlap(base, needed, int(start, 16), size):
                failures.append(f"kernel [{base:#x}, {base + needed:#x}) overlaps the {what} at {start}")
        if c["window"] and not (c["window"][0] <= base and base + needed <= c["window"][1]):
            failures.append(f"kernel [{base:#x}, {base + needed:#x}) outside "
                            f"[{c['window'][0]:#x}, {c['window'][1]:#x})")
    virt = fact("virt_base", "0x1") - KERNEL_MAP
    if not c["randomised"]:
        expect_eq("virt_base", hex(KERNEL_MAP + MIN_BASE))
    elif virt % 0x200000 or virt < MIN_BASE or virt + needed > KERNEL_WINDOW:
        failures.append(f"virtual offset {virt:#x}: not a 2 MiB-aligned base keeping "
                        f"{needed:#x} bytes inside [16 MiB, 1 GiB)")
    expect_eq("idt", "0x0,0x0")
    if not loader_line:
        failures.append("no LOADER line")
    else:
        expect_eq("rsi", loader.get("boot_params"))
    if "sentinel" not in flags:
        expect_eq("cmdline", cmdline)
    loadflags = fact("loadflags", "0x2")
    if bool(loadflags & 0x2) != c["randomised"]:
        failures.append(f"loadflags {loadflags:#x}: bit 1 {'clear' if c['randomised'] else 'set'}"
                        f" {'with' if c['randomised'] else 'without'} randomisation")
    xloadflags = fact("xloadflags", "0x80")
    if bool(xloadflags & 0x80) != c["mem_encrypt"]:
        failures.append(f"xloadflags {xloadflags:#x}: memory-encryption bit 7 "
                        f"{'clear' if c['mem_encrypt'] else 'set'} for {cmdline!r}")
    if fact("e820_entries", "0") == 0:
        failures.append("no e820 entries reached the probe")
    if "setup_data" in flags:
        for i, (typ, length) in enumerate(SETUP_DATA_CHAIN):
            expect_eq(f"setup_data.{i}", f"{typ:#x},{length:#x}")
        expect_eq("setup_data_records", hex(len(SETUP_DATA_CHAIN)))
    # The root pointer: the loader's own value, else what the firmware
    # placed (our own scan), whatever "acpi_rsdp=" says.
    scanned = facts_seen.get("rsdp_scan")
    if c["rsdp"] is not None:
        expect_eq("acpi_rsdp_addr", hex(c["rsdp"]))
    elif scanned in (None, "0x0", "unmapped"):
        failures.append(f"the probe found no RSDP in the BIOS areas ({scanned})")
    else:
        expect_eq("acpi_rsdp_addr", scanned)

    # The console: warnings exactly as given on the configured serial port
    # and VGA, nothing else from the decompressor anywhere.
    warnings = ("\n\n" + NOKASLR + "\n\n" if not c["randomised"] else "") + \
        ("\n\n" + c["console"][1] + "\n\n" if c["console"] else "")
    port = c["console"][0] if c["console"] else 0
    serial_out = re.search(r"earlyprintk=(serial|ttyS)|console=uart", cmdline)
    for i, t in enumerate(texts):
        own = [l for l in t.splitlines(keepends=True) if l.startswith(("LOADER ", "PROBE "))]
        rest = "".join(l for l in t.splitlines(keepends=True) if not l.startswith(("LOADER ", "PROBE ")))
        want = warnings.replace("\n", "\r\n") if serial_out and i == port else ""
        if rest != want:
            failures.append(f"serial port {i + 1}: decompressor output {rest!r}, expected {want!r}")
        if i == 1 and own:
            failures.append(f"serial port 2 got the loader's or the probe's lines: {own[:2]}")
    cells, (x, y) = console_cells(warnings)
    expect_eq("screen_info.orig_x", hex(x))
    expect_eq("screen_info.orig_y", hex(y))
    vga_before, vga_after = loader.get("vga_crc"), facts_seen.get("vga_crc")
    if vga_after in (None, "unmapped"):
        failures.append(f"the probe could not read VGA text memory ({vga_after})")
    elif (vga_before == vga_after) != (not warnings):
        failures.append(f"VGA text {'changed' if warnings == '' else 'unchanged'} (CRC {vga_before} "
                        f"before, {vga_after} after) with {warnings!r} to show")
    if c["com2"]:
        expect_eq("com2_lcr", "0x3")
        baud = re.search(r"earlyprintk=\S*?,(\d+)", cmdline)
        expect_eq("com2_divisor", hex(115200 // int(baud.group(1))) if baud else "0xc")
    return failures, {"phys": base, "virt": virt}


def run_case(name, loader, image, syms_path, constants_path):
    c = CASES[name]
    syms, sizes = read_syms(syms_path)
    needed = output_size(constants_path)
    with tempfile.TemporaryDirectory(prefix="boot-test-") as tmp:
        if c["halt_at"]:
            return run_halt_case(c, loader, patched_image(image, c, syms, tmp) if c["patch"] else image,
                                 syms, tmp)
        if c["fatal"]:
            return run_fatal_case(c, loader, image, syms, sizes, tmp)
        image, modules, extra = prepare(c, image, syms, tmp)
        copy = decompressor_copy(c["load"], image, syms)
        running_image = (copy, syms["image_end"] - syms["_head"])
        with concurrent.futures.ThreadPoolExecutor(c["boots"]) as pool:
            runs = list(pool.map(lambda i: boot_once(c, loader, modules, extra, tmp, i), range(c["boots"])))
    failures, seen = [], []
    for i, (status, texts) in enumerate(runs):
        for t in texts:
            print(t, end="")
        boot_failures, facts = check_boot(c, status, texts, needed, running_image)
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
    "grub_linux_nokaslr": dict(args='nokaslr grub-test=bios "two words"',
                               cmdline='BOOT_IMAGE=/kernel-image nokaslr grub-test=bios "two words"'),
    "grub_linux_randomised": dict(args="grub-test=bios-kaslr",
                                  cmdline="BOOT_IMAGE=/kernel-image grub-test=bios-kaslr"),
}
GRUB_PC_MODULES = ["biosdisk", "linux"]


def grub_bios_disks(image, args, tmp):
    """The boot disk (boot.img + core.img) and the FAT disk; the initrd's bytes."""
    core = grub.make_image("i386-pc", grub.config("linux", args, "initrd"), GRUB_PC_MODULES, tmp)
    folder, _ = grub.PLATFORMS["i386-pc"]
    disk = bytearray(open(os.path.join(folder, "boot.img"), "rb").read() + open(core, "rb").read())
    disk += bytes(-len(disk) % 512)
    boot_disk = os.path.join(tmp, "grub-boot.img")
    open(boot_disk, "wb").write(disk)
    initrd, data = grub.make_initrd(tmp)
    return boot_disk, grub.make_fat(tmp, image, initrd), data


def check_grub_boot(c, status, text, image, data, needed):
    failures = []
    facts = {}
    for line in text.splitlines():
        m = re.search(r"PROBE (\S+?)=(.*)$", line)
        if m:
            facts[m.group(1)] = m.group(2)
    if status != DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {DEBUG_EXIT_PASS}"
                        + (" (GRUB's boot returned)" if grub.FAILED in text else ""))
    randomised = "nokaslr" not in c["args"].split()
    want = {"result": "pass", "relocs": "ok", "filler": "ok", "cmdline": c["cmdline"],
            "type_of_loader": hex(grub.TYPE_OF_LOADER), "idt": "0x0,0x0",
            "acpi_rsdp_addr": facts.get("rsdp_scan")}
    if not randomised:
        want["virt_base"] = hex(KERNEL_MAP + MIN_BASE)
    for key, value in want.items():
        if facts.get(key) != value:
            failures.append(f"{key}: expected {value}, got {facts.get(key)}")
    base = int(facts.get("phys_base", "0x1"), 16)
    if base % 0x200000 or base < MIN_BASE:
        failures.append(f"phys_base {base:#x}: not a 2 MiB-aligned base from 16 MiB on")
    elif randomised and not any(a <= base and base + needed <= b for a, b in grub.ram_ranges(facts)):
        failures.append(f"kernel [{base:#x}, {base + needed:#x}) not inside e820 RAM")
    virt = int(facts.get("virt_base", "0x1"), 16) - KERNEL_MAP
    if randomised and (virt % 0x200000 or virt < MIN_BASE or virt + needed > KERNEL_WINDOW):
        failures.append(f"virtual offset {virt:#x}: not a 2 MiB-aligned base keeping "
                        f"{needed:#x} bytes inside [16 MiB, 1 GiB)")
    loadflags = int(facts.get("loadflags", "0x2"), 16)
    if bool(loadflags & 0x2) != randomised:
        failures.append(f"loadflags {loadflags:#x}: bit 1 {'clear' if randomised else 'set'}"
                        f" for {c['args']!r}")
    return failures + grub.check_loader_block(facts, image, data)


def run_grub_case(name, image, constants_path):
    c = GRUB_CASES[name]
    with tempfile.TemporaryDirectory(prefix="boot-test-grub-") as tmp:
        boot_disk, fat, data = grub_bios_disks(image, c["args"], tmp)
        serial = os.path.join(tmp, "serial.txt")
        # The FAT disk on AHCI: GRUB reads the image through the BIOS many
        # times faster than from the IDE disk.
        cmd = [QEMU, "-m", "512M", "-no-reboot", "-display", "none", "-net", "none",
               "-serial", f"file:{serial}", "-monitor", "none",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
               "-drive", f"file={boot_disk},format=raw,if=ide,index=0",
               "-device", "ahci,id=ahci", "-drive", f"file={fat},format=raw,if=none,id=fat",
               "-device", "ide-hd,drive=fat,bus=ahci.0"]
        print("run:", " ".join(cmd))
        try:
            status = subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=BOOT_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            status = "timeout"
        text = read_serial(serial)
    print(text, end="")
    return check_grub_boot(c, status, text, image, data, output_size(constants_path))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case")
    ap.add_argument("--loader")
    ap.add_argument("--image")
    ap.add_argument("--syms", help="symbols of the protected-mode part (nm -P)")
    ap.add_argument("--payload-constants", help="the payload_constants.h the image was built with")
    args = ap.parse_args()
    if args.list:
        print(";".join(list(CASES) + list(GRUB_CASES)))
        return 0
    if shutil.which(QEMU) is None:
        print(f"SKIPPED: {QEMU} not found")
        return 77
    if args.case in GRUB_CASES:
        missing = grub.missing("i386-pc")
        if missing:
            print(f"SKIPPED: not available: {', '.join(missing)}")
            return 77
        failures = run_grub_case(args.case, args.image, args.payload_constants)
    else:
        if (CASES[args.case]["srat"] or CASES[args.case]["blob_srat"]) and shutil.which("iasl") is None:
            print("SKIPPED: iasl not found")
            return 77
        if image_facts(args.image)["kernel_alignment"] != 0x200000:
            print("FAIL: the cases assume kernel_alignment 0x200000")
            return 1
        failures = run_case(args.case, args.loader, args.image, args.syms, args.payload_constants)
    for f in failures:
        print(f"FAIL [{args.case}]: {f}")
    if not failures:
        print(f"PASS [{args.case}]")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
