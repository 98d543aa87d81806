"""The boot-protocol road through the project's multiboot test loader
(qemu -kernel loader.elf -initrd kernel-image under SeaBIOS): a case's
loader options, its qemu command, one boot, and the checks every such
boot of the probe is held to."""
import os
import re
import struct
import subprocess

from harness import image as kernel_image, memory, probe, qemu

BOOT_TIMEOUT = 60      # seconds for a boot that should reach the probe
FIRMWARE_IS_NATIVE = "_ZN3efi18firmware_is_nativeE"  # u8 efi::firmware_is_native
FATAL_ERROR = "_ZN4boot11fatal_errorEPKc"             # boot::fatal_error(const char*)
HLT = "_ZN4arch3hltEv"                                # arch::hlt(), fatal_error's halt loop
MiB = probe.MiB
NO_SLOTS = "Physical KASLR disabled: no suitable memory region!"
NOKASLR = "KASLR disabled: 'nokaslr' on cmdline."
HIGH_BASE = 0x10000000            # where the loader's "high" option puts its records
INITRD_AT = 0x18000000
INITRD_SIZE = 0x100000
BLOB_AT = 0x11000000
SETUP_DATA_CHAIN = [(0x1, 0x14), (0x5, 0x10), (0x80000000, 0x18)]  # what "setup_data" builds


def case(entry, load, flags=(), cpu=None, base=None, halt_at=None, patch=None, cmdline="nokaslr",
         mem_encrypt=False, randomised=None, com2=False, console=None, boots=1, avoid=(),
         window=None, srat=None, blob_srat=None, fatal=None, image_edit=None, rsdp=None, vary=False):
    """entry: 32 or 64; load: where the loader puts the protected-mode
    part; flags: the loader's options; base: the phys_base the probe must
    report (None: the randomiser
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
    (data, protected-mode offset, symbols) changing a copy of the image;
    rsdp: acpi_rsdp_addr preset by the loader."""
    if randomised is None:
        randomised = "nokaslr" not in cmdline.split()
    return dict(entry=entry, load=load, flags=list(flags), cpu=cpu, base=base,
                halt_at=halt_at, patch=patch or {}, cmdline=cmdline,
                mem_encrypt=mem_encrypt, randomised=randomised, com2=com2, console=console,
                boots=boots, avoid=list(avoid), window=window, srat=srat, blob_srat=blob_srat,
                fatal=fatal, image_edit=image_edit, rsdp=rsdp, vary=vary)


def memmap(*ranges):
    """A "memmap=" value reserving the (start, size) ranges."""
    return ",".join(f"{size // MiB}M${start:#x}" for start, size in ranges)


def patched_image(image, c, syms, tmp):
    def edit(data):
        pm_offset = kernel_image.pm_offset(data)
        for sym, value in c["patch"].items():
            data[pm_offset + syms[sym]] = value
        if c["image_edit"]:
            c["image_edit"](data, pm_offset, syms)
    return kernel_image.edited_copy(image, edit, tmp)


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


def qemu_command(c, loader, modules, extra, serials, qmp=None, memory_size="512M"):
    append = " ".join([f"entry={c['entry']}", f"load={c['load']:#x}"] + c["flags"] + ["--", c["cmdline"]])
    cmd = qemu.command(memory_size, serials) + [
        "-kernel", loader, "-initrd", ",".join(modules), "-append", append] + extra
    if c["cpu"]:
        cmd += ["-cpu", c["cpu"]]
    if qmp:
        cmd += qemu.qmp_option(qmp)
    return cmd


def boot_once(c, loader, modules, extra, tmp, index, memory_size="512M"):
    """One boot to its end: (qemu status, the text of each serial port)."""
    serials = [os.path.join(tmp, f"com{i + 1}-{index}.txt") for i in range(2 if c["com2"] else 1)]
    cmd = qemu_command(c, loader, modules, extra, serials, memory_size=memory_size)
    status = qemu.run(cmd, BOOT_TIMEOUT)
    return status, [qemu.read_serial(p) for p in serials]


def decompressor_copy(load, image, syms):
    """Where the head moves the image before the decompressor runs: the
    copy ends at the aligned base (at least 16 MiB) + init_size."""
    facts = kernel_image.image_facts(image)
    align = facts["kernel_alignment"]
    base = max((load + align - 1) // align * align, probe.MIN_BASE)
    return base + facts["init_size"] - (syms["image_end"] - syms["_head"])


def running_image(load, image, syms):
    """(start, size) of the decompressor's copy up to the end of its
    init_size window, which the kernel proper must not overwrite."""
    return decompressor_copy(load, image, syms), syms["image_end"] - syms["_head"]


def halt_in_fatal_error(c, loader, modules, extra, syms, sizes, tmp, check_caller=True,
                        memory_size="512M"):
    """A boot that must end in fatal_error: waits for the CPU halted in
    its arch::hlt (check_caller: called from fatal_error, by the return
    address) and saves the text screen. Returns (failures, serial text,
    text screen or None)."""
    failures = []
    serial = os.path.join(tmp, "serial.txt")
    qmp = os.path.join(tmp, "qmp.sock")
    vga = os.path.join(tmp, "vga.bin")
    cmd = qemu_command(c, loader, modules, extra, [serial], qmp, memory_size)
    copy = decompressor_copy(c["load"], modules[0], syms)
    fatal_at, hlt_at = copy + syms[FATAL_ERROR], copy + syms[HLT]
    proc = qemu.start(cmd)
    try:
        halted, monitor = qemu.wait_halted(proc, qmp, [qemu.save_screen(vga)],
                                           (hlt_at, hlt_at + max(sizes[HLT], 1)))
        if halted and check_caller:
            # Halted in arch::hlt: its caller, from the return address, must be fatal_error.
            rsp = int(re.search(r"RSP=([0-9a-f]+)", monitor[0]).group(1), 16)
            ret = qemu.read_words(qemu.qmp_monitor(qmp, [f"xp /2wx {rsp:#x}"])[0])
            ret = ret[0] | ret[1] << 32
            if not fatal_at <= ret < fatal_at + sizes[FATAL_ERROR]:
                failures.append(f"halted in arch::hlt called from {ret:#x}, not from fatal_error at {fatal_at:#x}")
    finally:
        status = qemu.stop(proc)
    text = qemu.read_serial(serial)
    print(text, end="")
    if status is not None:
        failures.append(f"qemu ended (status {status}) instead of halting")
    if not halted:
        failures.append(f"CPU not seen halted in fatal_error's arch::hlt ({hlt_at:#x}); last registers:\n"
                        + (monitor[0] if monitor else ""))
    return failures, text, open(vga, "rb").read() if halted else None


def check_boot(c, status, texts, needed, running):
    """Checks one boot's report; returns (failures, facts). running:
    (start, size) of the decompressor's copy (running_image)."""
    failures = []
    text = texts[0]
    facts_seen = probe.parse(text, at_line_start=True)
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

    if status != qemu.DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {qemu.DEBUG_EXIT_PASS}")
    expect_eq("result", "pass")
    expect_eq("relocs", "ok")
    expect_eq("filler", "ok")
    base = fact("phys_base", "0x1")
    if c["base"] is not None:
        expect_eq("phys_base", hex(c["base"]))
    elif probe.check_phys_base(base):
        failures += probe.check_phys_base(base)
    else:
        ram = probe.e820_entries(facts_seen, extension=False)
        if not probe.inside_one_ram_entry(base, base + needed, ram):
            failures.append(f"kernel [{base:#x}, {base + needed:#x}) not inside one e820 RAM entry: "
                            + memory.show_e820_list(ram))
        avoided = [("running decompressor", hex(running[0]), running[1]),
                   ("boot_params", loader.get("boot_params"), 0x1000),
                   ("command line", loader.get("cmdline"), len(cmdline) + 1)]
        if loader.get("setup_data", "0x0") != "0x0":
            avoided.append(("setup_data", loader["setup_data"], 0x1000))  # the loader's chain and target
        initrd = loader.get("initrd", "0x0,0x0").split(",")
        if int(initrd[1], 16):
            avoided.append(("initial RAM disk", initrd[0], int(initrd[1], 16)))
        avoided += [("reserved range", hex(start), size) for start, size in c["avoid"]]
        for what, start, size in avoided:
            if start is not None and probe.ranges_overlap(base, needed, int(start, 16), size):
                failures.append(f"kernel [{base:#x}, {base + needed:#x}) overlaps the {what} at {start}")
        if c["window"] and not (c["window"][0] <= base and base + needed <= c["window"][1]):
            failures.append(f"kernel [{base:#x}, {base + needed:#x}) outside "
                            f"[{c['window'][0]:#x}, {c['window'][1]:#x})")
    virt = fact("virt_base", "0x1") - probe.KERNEL_MAP
    if not c["randomised"]:
        expect_eq("virt_base", hex(probe.KERNEL_VIRT_START))
    else:
        failures += probe.check_virt_offset(virt, needed)
    expect_eq("idt", "0x0,0x0")
    if not loader_line:
        failures.append("no LOADER line")
    else:
        expect_eq("rsi", loader.get("boot_params"))
    if "sentinel" not in flags:
        expect_eq("cmdline", cmdline)
    failures += probe.check_randomised_flag(
        fact("loadflags", "0x2"), c["randomised"], "with randomisation" if c["randomised"] else "without randomisation")
    xloadflags = fact("xloadflags", "0x80")
    if bool(xloadflags & probe.XLOADFLAGS_MEM_ENCRYPTION) != c["mem_encrypt"]:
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
    cells, (x, y) = qemu.console_cells(warnings)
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
