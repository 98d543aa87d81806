#!/usr/bin/env python3
"""Boots kernel-image with the probe as its kernel proper under OVMF x64 and
checks the probe's report: the PE entry through qemu's -kernel and through
the UEFI Shell, and the 64-bit handover entry through the project's UEFI
test application (handover.efi) started by the Shell, and both entries a
loader uses through GRUB (x86_64-efi).

  uefi_test.py --list
  uefi_test.py --case NAME --image kernel-image [--app handover.efi]

Exit status: 0 pass, 1 fail, 77 skipped (no qemu, OVMF, mtools, app or GRUB).

Every boot, whatever the road, is held to the same checks of what the stub
hands over after ExitBootServices: the probe passes, efi_info says "EL64"
and points at the system table and the final memory map, the e820 table
(with its setup_data extension) is entry by entry that map converted and
merged, and the
exit-time memory-map table is among the configuration tables and holds
that same map. A loader that enters the 32-bit entry after leaving boot
services itself (GRUB's "linux") makes efi_info and the e820 table in its
place: the same checks hold for them, without the exit-time table.
"""
import argparse
import importlib.util
import itertools
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

QEMU = "qemu-system-x86_64"
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
BOOT_TIMEOUT = 90      # seconds for one boot, the Shell's 5 s countdown included
DEBUG_EXIT_PASS = 33   # the probe wrote 0x10 to the debug exit port
FAT_SIZE = 64 << 20

EL64 = 0x34364C45                      # "EL64"
MEMORY_MAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
MEMORY_MAP_RECORD_HEADER = 0x28
PE_TYPE_OF_LOADER = 0x21               # what the PE entry writes
APP_TYPE_OF_LOADER = 0xFF              # what handover.efi writes
LOADFLAGS_RANDOMISED = 0x02
MiB = 1 << 20
# The probe's virtual address of a kernel at virtual base 16 MiB, and the
# end of the 1 GiB window the virtual base is chosen in.
KERNEL_VIRT_START = 0xFFFFFFFF81000000
KERNEL_VIRT_END = 0xFFFFFFFFC0000000

_spec = importlib.util.spec_from_file_location(
    "grub_images", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "grub", "grub_images.py"))
grub = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(grub)

# UEFI memory type -> e820 type as the stub converts them (types above 15
# give no entry). RAM kinds become soft-reserved with EFI_MEMORY_SP.
E820_RAM, E820_SOFT_RESERVED = 1, 0xEFFFFFFF
EFI_TO_E820 = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4,
               11: 2, 12: 2, 13: 2, 14: 7, 15: 1}
# GRUB's linux command gives runtime-services code its own type 20.
GRUB_E820_TYPES = {**EFI_TO_E820, 5: 0x14}
EFI_RAM_KINDS = {1, 2, 3, 4, 7}
EFI_MEMORY_SP = 0x40000


def case(road, append="", boots=1, command=None, cmdline=None, randomised=False,
         same_base=False, type_of_loader=PE_TYPE_OF_LOADER, min_e820=0, initrd=False,
         image_edit=None, stub_error=None, stale_keys=0, stub=True):
    """road: "kernel" (-kernel kernel-image -append APPEND), "shell" (the
    Shell runs COMMAND from startup.nsh on a FAT disk holding kernel-image)
    or "app" (the Shell runs handover.efi with COMMAND's arguments).
    cmdline: what the probe must see; boots: boots compared with each
    other; randomised: the stub chose the base (loadflags bit 1, bases
    differ between boots); same_base: every boot lands at one base;
    min_e820: the least number of e820 entries (table and extension);
    initrd: a small -initrd file is given too; image_edit: a function
    changing a copy of the image; stub_error: the message the stub must
    fail with before it leaves to the firmware, which then goes on to its
    next boot option; stale_keys: the number of ExitBootServices calls
    that handover.efi makes see a stale map key (more than the one retry:
    the exit fails and the stub halts); stub: the stub ran and left boot
    services (not so when a loader enters the 32-bit entry)."""
    return dict(road=road, append=append, boots=boots, command=command,
                cmdline=append if cmdline is None else cmdline, randomised=randomised,
                same_base=same_base, type_of_loader=type_of_loader, min_e820=min_e820,
                initrd=initrd, image_edit=image_edit, stub_error=stub_error,
                stale_keys=stale_keys, stub=stub)


def damage_elf_magic(data):
    """Changes the decoded kernel's "ELF" to "EXF": the first LZ4 block
    starts with a literal run holding the ELF header, so the frame still
    decodes and only the unpacker's ELF check can fail."""
    setup_sects = data[0x1F1] or 4
    frame = (setup_sects + 1) * 512 + struct.unpack_from("<I", data, 0x248)[0]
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
# "linux" leaves boot services itself and enters the 32-bit entry with
# efi_info and an e820 table of its own making; "linuxefi" enters the
# 64-bit handover entry with its boot_params, and the stub does the rest.
# The command line is GRUB's: "BOOT_IMAGE=" and the path first.
GRUB_LINUXEFI_TYPE_OF_LOADER = 0x21    # what GRUB's linuxefi writes


def grub_case(linux, args, **kw):
    return dict(case("grub", cmdline=f"BOOT_IMAGE={grub.KERNEL_PATH} {args}",
                     randomised="nokaslr" not in args.split(), **kw), linux=linux, args=args)


CASES.update({
    "grub_linux": grub_case("linux", "grub-test=efi-linux", boots=3,
                            type_of_loader=grub.TYPE_OF_LOADER, stub=False),
    "grub_linuxefi": grub_case("linuxefi", 'nokaslr grub-test=efi-handover "two words"',
                               type_of_loader=GRUB_LINUXEFI_TYPE_OF_LOADER),
})


# --- running qemu ------------------------------------------------------------

def make_fat(tmp, files, startup):
    """A FAT image with the given files and startup.nsh (mtools)."""
    img = os.path.join(tmp, "fat.img")
    with open(img, "wb") as f:
        f.truncate(FAT_SIZE)
    subprocess.run(["mformat", "-i", img, "-F", "-v", "UEFITEST", "::"], check=True,
                   stdout=subprocess.DEVNULL)
    nsh = os.path.join(tmp, "startup.nsh")
    with open(nsh, "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in startup))
    for src in list(files) + [nsh]:
        subprocess.run(["mcopy", "-i", img, src, "::" + os.path.basename(src)], check=True)
    return img


def boot(tmp, args, stop_markers=(), linger=0):
    """One OVMF boot with a private copy of the variable store. Returns
    (status, serial text); status is qemu's exit status, "timeout", or
    "returned" when a stop marker showed that control went back to the
    firmware's boot manager (qemu is then stopped, after linger seconds
    more in which it may still end by itself)."""
    vars_copy = os.path.join(tmp, "vars.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    serial = os.path.join(tmp, "serial.txt")
    cmd = [QEMU, "-m", "512M", "-no-reboot", "-display", "none", "-net", "none",
           "-serial", f"file:{serial}", "-monitor", "none",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
           "-drive", f"if=pflash,format=raw,file={vars_copy}"] + args
    print("run:", " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + BOOT_TIMEOUT
    status, marked = None, None
    try:
        while status is None:
            try:
                status = proc.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
            text = read_text(serial)
            if "PROBE " not in text and any(m in text for m in stop_markers):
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
    return status, read_text(serial)


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("latin-1").replace("\r", "")


def run_grub_boot(c, image, tmp):
    initrd = c["linux"].replace("linux", "initrd")
    efi = grub.make_image("x86_64-efi", grub.config(c["linux"], c["args"], initrd),
                          ["linux", "linuxefi"], tmp)
    initrd_path, _ = grub.make_initrd(tmp)
    fat = grub.make_fat(tmp, image, initrd_path, [(efi, "/EFI/BOOT/BOOTX64.EFI")])
    # On virtio-blk OVMF reads the image about twice as fast as from IDE.
    return boot(tmp, ["-drive", f"file={fat},format=raw,if=virtio"])


def run_boot(c, image, app, tmp):
    if c["road"] == "grub":
        return run_grub_boot(c, image, tmp)
    if c["image_edit"]:
        with open(image, "rb") as f:
            data = bytearray(f.read())
        c["image_edit"](data)
        image = os.path.join(tmp, "kernel-image")
        with open(image, "wb") as f:
            f.write(data)
    if c["road"] == "kernel":
        # The image returning to the firmware ends in the boot manager's
        # next options and the Shell: stop there.
        args = ["-kernel", image, "-append", c["append"]]
        if c["initrd"]:
            initrd = os.path.join(tmp, "initrd.img")
            with open(initrd, "wb") as f:
                f.write(bytes(range(256)) * 64)
            args += ["-initrd", initrd]
        return boot(tmp, args, stop_markers=("Shell> ", "EFI Internal Shell"))
    files = [image] + ([app] if c["road"] == "app" else [])
    # After the command, a return to the Shell powers the machine off.
    fat = make_fat(tmp, files, ["echo UEFI-TEST-START", c["command"],
                                "echo UEFI-TEST-RETURNED", "reset -s"])
    if c["stale_keys"] > 1:
        return boot(tmp, ["-drive", f"file={fat},format=raw"],
                    stop_markers=(EXIT_FAILURE_LINES[-1],), linger=HALT_WATCH)
    return boot(tmp, ["-drive", f"file={fat},format=raw"])


# --- reading the report ----------------------------------------------------

def parse(text, prefix):
    """key -> value of the "PREFIX key=value" lines (the last one wins)."""
    facts = {}
    for line in text.split("\n"):
        m = re.search(prefix + r" (\S+?)=(.*)$", line)
        if m:
            facts[m.group(1)] = m.group(2)
    return facts


def probe_escape(text):
    """A command line as the probe prints it: bytes outside printable ASCII,
    and the backslash, as \\xHH."""
    return "".join(ch if 0x20 <= ord(ch) < 0x7F and ch != "\\" else f"\\x{ord(ch):02x}"
                   for ch in text)


def hexes(value):
    return [int(w, 16) for w in value.split(",")]


def memory_map(facts):
    """The descriptors of the map efi_info describes: (type, start, end, attr)."""
    n = facts.get("efi_memdescs")
    if n is None or not re.fullmatch(r"0x[0-9a-f]+", n):
        return None
    out = []
    for i in range(int(n, 16)):
        t, start, pages, attr = hexes(facts[f"efi_memdesc.{i}"])
        out.append((t, start, start + pages * 4096, attr))
    return out


def e820_list(facts):
    """The e820 table, then the extension record's entries: (start, end, type)."""
    out = []
    count = int(facts.get("e820_entries", "0x0"), 16)
    ext = int(facts.get("e820_ext_entries", "0x0"), 16)
    for i in range(count + ext):
        key = f"e820.{i}" if i < count else f"e820_ext.{i}"
        addr, size, typ = hexes(facts[key])
        out.append((addr, addr + size, typ))
    return out


def expected_e820_type(desc, keep_soft_reserved):
    t, _, _, attr = desc
    if t in EFI_RAM_KINDS and keep_soft_reserved and attr & EFI_MEMORY_SP:
        return E820_SOFT_RESERVED
    return EFI_TO_E820.get(t)


def expected_e820(descs, keep_soft_reserved):
    """The e820 table the final map converts to: descriptors in map order,
    types above 15 skipped, an entry merged into the one before when it has
    the same type and starts where that one ends: [(start, end, type)]."""
    out = []
    for d in descs:
        want = expected_e820_type(d, keep_soft_reserved)
        if want is None:
            continue
        _, s, e, _ = d
        if out and out[-1][2] == want and out[-1][1] == s:
            out[-1] = (out[-1][0], e, want)
        else:
            out.append((s, e, want))
    return out


def check_e820_against_map(facts, descs, cmdline):
    """The e820 table and its extension are, entry by entry, the conversion
    of the firmware's final map; the table holds the first 128."""
    failures = []
    e820 = e820_list(facts)
    want = expected_e820(descs, "nosoftreserve" not in cmdline)
    count = int(facts.get("e820_entries", "0x0"), 16)
    ext = int(facts.get("e820_ext_entries", "0x0"), 16)
    want_count = min(len(want), 128)
    if (count, ext) != (want_count, len(want) - want_count):
        failures.append(f"e820_entries {count} and {ext} in the extension, expected "
                        f"{want_count} and {len(want) - want_count}")

    def show(entry):
        return "none" if entry is None else f"[{entry[0]:#x},{entry[1]:#x}) type {entry[2]:#x}"

    wrong = [(i, got, exp) for i, (got, exp) in
             enumerate(itertools.zip_longest(e820, want)) if got != exp]
    for i, got, exp in wrong[:8]:
        failures.append(f"e820 entry {i}: {show(got)}, expected {show(exp)}")
    if len(wrong) > 8:
        failures.append(f"... {len(wrong) - 8} more e820 entries differ")
    return failures


def check_loader_e820(facts, descs, types):
    """A loader's e820 table made from its own last look at the map, which
    need not split or merge ranges as the final map does: no two overlap,
    every descriptor (of a known type) lies inside e820 ranges of its
    converted type, and every e820 range inside descriptors of its type."""
    failures = []
    e820 = e820_list(facts)
    count = int(facts.get("e820_entries", "0x0"), 16)
    ext = int(facts.get("e820_ext_entries", "0x0"), 16)
    if count > 128:
        failures.append(f"e820_entries {count} above the table's 128")
    if ext and count != 128:
        failures.append(f"{ext} entries in the extension record while the table holds {count}")
    if not e820:
        return failures + ["no e820 entries"]
    ordered = sorted(e820)
    for a, b in zip(ordered, ordered[1:]):
        if b[0] < a[1]:
            failures.append(f"e820 [{a[0]:#x},{a[1]:#x}) type {a[2]:#x} overlaps "
                            f"[{b[0]:#x},{b[1]:#x}) type {b[2]:#x}")
    known = [(d, types.get(d[0])) for d in descs]
    known = [(d, t) for d, t in known if t is not None]

    def uncovered(start, end, ranges):
        """Parts of [start, end) that the (start, end) ranges leave out."""
        gaps, at = [], start
        for s, e in sorted(ranges):
            if e <= at or s >= end:
                continue
            if s > at:
                gaps.append((at, s))
            at = max(at, e)
        if at < end:
            gaps.append((at, end))
        return gaps

    for d, want in known:
        t, s, e, _ = d
        same = [(a, b) for a, b, typ in e820 if typ == want]
        gaps = uncovered(s, e, same)
        if gaps:
            failures.append(f"descriptor {type_name(t)} [{s:#x},{e:#x}) not covered by e820 "
                            f"type {want:#x} at {', '.join(f'[{a:#x},{b:#x})' for a, b in gaps)}")
    for a, b, typ in e820:
        same = [(d[1], d[2]) for d, want in known if want == typ]
        gaps = uncovered(a, b, same)
        if gaps:
            failures.append(f"e820 [{a:#x},{b:#x}) type {typ:#x} has no firmware descriptor of "
                            f"that kind at {', '.join(f'[{x:#x},{y:#x})' for x, y in gaps)}")
    return failures


def check_efi_info(facts, stub=True):
    """efi_info: "EL64", the system table, the final memory map; the
    exit-time memory-map table listed among the configuration tables and
    holding that same map (stub), or no such table (a loader that left
    boot services itself)."""
    failures = []
    sig = int(facts.get("efi_loader_signature", "0x0"), 16)
    if sig != EL64:
        failures.append(f"efi_loader_signature {sig:#x}, expected {EL64:#x} (\"EL64\")")
    tables = facts.get("efi_tables", "")
    if not re.fullmatch(r"0x[0-9a-f]+", tables):
        failures.append(f"efi_systab {facts.get('efi_systab')}: no system table there ({tables or 'no report'})")
    memmap = facts.get("efi_memmap")
    if not memmap:
        return failures + ["no efi_memmap"]
    map_addr, map_size, desc_size, desc_version = hexes(memmap)
    if desc_size < 40 or map_size == 0 or map_size % desc_size:
        failures.append(f"efi_memmap size {map_size:#x} and stride {desc_size:#x} do not describe a map")
    if desc_version != 1:
        failures.append(f"efi_memdesc_version {desc_version}, expected 1")
    table = facts.get("efi_mmap_table", "none")
    if not stub:
        return failures + ([] if table == "none" else [f"exit-time memory-map table {table} "
                                                      "without the stub"])
    if not re.match(r"0x", table):
        return failures + [f"exit-time memory-map table {MEMORY_MAP_TABLE_GUID}: {table}"]
    addr, t_map_size, t_desc_size, t_version, t_buffer = hexes(table)
    if addr + MEMORY_MAP_RECORD_HEADER != map_addr:
        failures.append(f"efi_memmap {map_addr:#x} is not the descriptors of the exit-time table "
                        f"at {addr:#x} (+{MEMORY_MAP_RECORD_HEADER:#x})")
    if (t_map_size, t_desc_size, t_version) != (map_size, desc_size, desc_version):
        failures.append(f"exit-time table map_size/descriptor_size/version "
                        f"{t_map_size:#x}/{t_desc_size:#x}/{t_version} differ from efi_info's "
                        f"{map_size:#x}/{desc_size:#x}/{desc_version}")
    if t_buffer < t_map_size:
        failures.append(f"exit-time table buffer_size {t_buffer:#x} below its map_size {t_map_size:#x}")
    listed = [v for k, v in facts.items() if k.startswith("efi_table.")
              and v.startswith(MEMORY_MAP_TABLE_GUID + ",")]
    want = f"{MEMORY_MAP_TABLE_GUID},{addr:#x},{MEMORY_MAP_RECORD_HEADER + t_buffer:#x}"
    if listed != [want]:
        failures.append(f"configuration tables list the memory map as {listed}, expected [{want}]")
    return failures


def check_failed_boot(c, status, text):
    """A boot the stub must end with c["stub_error"]: exactly that error and
    the failure tail on the console, no kernel proper started, and control
    back in the firmware's boot manager (its Shell comes up)."""
    failures = []
    errors = [l[l.index("EFI stub: "):].strip() for l in text.split("\n") if "EFI stub: " in l]
    want = [f"EFI stub: ERROR: {c['stub_error']}", "EFI stub: ERROR: efi_stub_entry() failed!"]
    if errors != want:
        failures.append(f"stub messages {errors}, expected {want}")
    if "PROBE " in text:
        failures.append("the kernel proper ran")
    if status != "returned":
        failures.append(f"qemu status {status}: control did not come back to the firmware")
    return failures


def check_boot(c, status, text, app_facts):
    """Checks of one boot; returns (failures, probe facts)."""
    facts = parse(text, "PROBE")
    if c["stub_error"]:
        return check_failed_boot(c, status, text), facts
    failures = []
    errors = [l[l.index("EFI stub: "):].strip() for l in text.split("\n")
              if "EFI stub: ERROR" in l]
    if errors:
        failures.append(f"the stub reported errors: {errors[:4]}")
    if status != DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {DEBUG_EXIT_PASS} (the probe's pass)")
        if "PROBE " not in text:
            return failures, facts
    for key, want in (("result", "pass"), ("relocs", "ok"), ("filler", "ok"),
                      ("cmdline", probe_escape(c["cmdline"])),
                      ("type_of_loader", hex(c["type_of_loader"]))):
        if facts.get(key) != want:
            failures.append(f"{key}: expected {want!r}, got {facts.get(key)!r}")
    base = int(facts.get("phys_base", "0x1"), 16)
    if base % (2 * MiB) or base < 16 * MiB:
        failures.append(f"phys_base {base:#x}: not a 2 MiB-aligned base from 16 MiB on")
    virt = int(facts.get("virt_base", "0x1"), 16)
    if c["randomised"]:
        if virt % (2 * MiB) or not KERNEL_VIRT_START <= virt < KERNEL_VIRT_END:
            failures.append(f"virt_base {virt:#x}: not a 2 MiB-aligned base inside the kernel's 1 GiB window")
    elif virt != KERNEL_VIRT_START:
        failures.append(f"virt_base {virt:#x}, expected {KERNEL_VIRT_START:#x} without randomisation")
    loadflags = int(facts.get("loadflags", "0x0"), 16)
    if bool(loadflags & LOADFLAGS_RANDOMISED) != c["randomised"]:
        failures.append(f"loadflags {loadflags:#x}: bit 1 {'clear' if c['randomised'] else 'set'}"
                        f" for {c['cmdline']!r}")
    failures += check_efi_info(facts, c["stub"])
    descs = memory_map(facts)
    if descs is None:
        failures.append(f"memory map not readable by the probe: {facts.get('efi_memdescs')}")
    else:
        failures += (check_e820_against_map(facts, descs, c["cmdline"]) if c["stub"]
                     else check_loader_e820(facts, descs, GRUB_E820_TYPES))
    n_e820 = len(e820_list(facts))
    if n_e820 < c["min_e820"]:
        failures.append(f"{n_e820} e820 entries, expected at least {c['min_e820']}")
    if c["road"] == "app":
        for probe_key, app_key in (("rsi", "boot_params"), ("efi_systab", "system_table")):
            if facts.get(probe_key) != app_facts.get(app_key):
                failures.append(f"{probe_key} {facts.get(probe_key)}: expected the application's "
                                f"{app_key} {app_facts.get(app_key)}")
    return failures, facts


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
    plain = re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", text)
    lines = [l.strip() for l in plain.split("\n") if l.strip()]
    if lines[-2:] != EXIT_FAILURE_LINES:
        failures.append(f"last lines {lines[-2:]}, expected {EXIT_FAILURE_LINES}")
    if "PROBE " in text or "UEFI-TEST-RETURNED" in text:
        failures.append("the boot went on after the failed exit")
    if status != "returned":
        failures.append(f"qemu status {status}: expected the machine halted after the failure lines")
    return failures


def run_case(name, image, app):
    c = CASES[name]
    results = [None] * c["boots"]

    def one(i):
        try:
            with tempfile.TemporaryDirectory(prefix=f"uefi-test-{name}-") as tmp:
                results[i] = run_boot(c, image, app, tmp)
        except (OSError, subprocess.SubprocessError) as e:
            results[i] = (f"not run ({e})", "")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(c["boots"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failures, bases = [], []
    for i, (status, text) in enumerate(results):
        print(f"--- boot {i + 1} of {c['boots']}: serial output")
        print(text, end="" if text.endswith("\n") else "\n")
        app_facts = parse(text, "HANDOVER")
        if c["road"] == "app" and "error" in app_facts:
            failures.append(f"boot {i + 1}: handover.efi failed: {app_facts['error']}")
        failures += [f"boot {i + 1}: {x}" for x in check_stale_keys(c, status, text)]
        if c["stale_keys"] > 1:
            continue
        f, facts = check_boot(c, status, text, app_facts)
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
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case")
    ap.add_argument("--image")
    ap.add_argument("--app", help="the UEFI test application (handover.efi)")
    args = ap.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    c = CASES[args.case]
    missing = [p for p in (QEMU, "mformat", "mcopy") if shutil.which(p) is None]
    missing += [p for p in (OVMF_CODE, OVMF_VARS) if not os.path.exists(p)]
    if c["road"] == "app" and not (args.app and os.path.exists(args.app)):
        missing.append(f"the UEFI test application ({args.app or 'not built'})")
    if c["road"] == "grub":
        missing += grub.missing("x86_64-efi")
    if missing:
        print(f"SKIPPED: not available: {', '.join(missing)}")
        return 77
    failures = run_case(args.case, args.image, args.app)
    for f in failures:
        print(f"FAIL [{args.case}]: {f}")
    if not failures:
        print(f"PASS [{args.case}]")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
