"""The checks every boot through the UEFI stub is held to, whatever the
road: the probe passes, efi_info says "EL64" and points at the system
table and the final memory map, the e820 table (with its setup_data
extension) is entry by entry that map converted and merged, and the
exit-time memory-map table is among the configuration tables and holds
that same map. A loader that enters the 32-bit entry after leaving boot
services itself (GRUB's boot-protocol command) makes efi_info and the e820 table in its
place: the same checks hold for them, without the exit-time table."""
import itertools
import re

from harness import memory, probe, qemu
from harness.memory import efi_name, show_e820
from harness.probe import e820_entries, hexes, probe_escape

MEMORY_MAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
MEMORY_MAP_RECORD_HEADER = 0x28
PE_TYPE_OF_LOADER = 0x21               # what the PE entry writes
APP_TYPE_OF_LOADER = 0xFF              # what handover.efi writes
MiB = probe.MiB
# GRUB's boot-protocol command gives runtime-services code its own type 20.
GRUB_E820_TYPES = {**memory.EFI_TO_E820, 5: 0x14}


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


def expected_e820_type(desc, keep_soft_reserved):
    t, _, _, attr = desc
    if t in memory.EFI_RAM_KINDS and keep_soft_reserved and attr & memory.EFI_MEMORY_SP:
        return memory.E820_SOFT_RESERVED
    return memory.EFI_TO_E820.get(t)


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
    e820 = e820_entries(facts)
    want = expected_e820(descs, "nosoftreserve" not in cmdline)
    count = int(facts.get("e820_entries", "0x0"), 16)
    ext = int(facts.get("e820_ext_entries", "0x0"), 16)
    want_count = min(len(want), 128)
    if (count, ext) != (want_count, len(want) - want_count):
        failures.append(f"e820_entries {count} and {ext} in the extension, expected "
                        f"{want_count} and {len(want) - want_count}")

    wrong = [(i, got, exp) for i, (got, exp) in
             enumerate(itertools.zip_longest(e820, want)) if got != exp]
    for i, got, exp in wrong[:8]:
        failures.append(f"e820 entry {i}: {show_e820(got)}, expected {show_e820(exp)}")
    if len(wrong) > 8:
        failures.append(f"... {len(wrong) - 8} more e820 entries differ")
    return failures


def check_loader_e820(facts, descs, types):
    """A loader's e820 table made from its own last look at the map, which
    need not split or merge ranges as the final map does: no two overlap,
    every descriptor (of a known type) lies inside e820 ranges of its
    converted type, and every e820 range inside descriptors of its type."""
    failures = []
    e820 = e820_entries(facts)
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
            failures.append(f"e820 {show_e820(a)} overlaps {show_e820(b)}")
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
            failures.append(f"descriptor {efi_name(t)} [{s:#x},{e:#x}) not covered by e820 "
                            f"{memory.e820_name(want)} at {', '.join(f'[{a:#x},{b:#x})' for a, b in gaps)}")
    for a, b, typ in e820:
        same = [(d[1], d[2]) for d, want in known if want == typ]
        gaps = uncovered(a, b, same)
        if gaps:
            failures.append(f"e820 {show_e820((a, b, typ))} has no firmware descriptor of "
                            f"that kind at {', '.join(f'[{x:#x},{y:#x})' for x, y in gaps)}")
    return failures


def check_efi_info(facts, stub=True):
    """efi_info: "EL64", the system table, the final memory map; the
    exit-time memory-map table listed among the configuration tables and
    holding that same map (stub), or no such table (a loader that left
    boot services itself)."""
    failures = []
    sig = int(facts.get("efi_loader_signature", "0x0"), 16)
    if sig != probe.EL64:
        failures.append(f"efi_loader_signature {sig:#x}, expected {probe.EL64:#x} (\"EL64\")")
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
    facts = probe.parse(text)
    if c["stub_error"]:
        return check_failed_boot(c, status, text), facts
    failures = []
    errors = [l[l.index("EFI stub: "):].strip() for l in text.split("\n")
              if "EFI stub: ERROR" in l]
    if errors:
        failures.append(f"the stub reported errors: {errors[:4]}")
    if status != qemu.DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {qemu.DEBUG_EXIT_PASS} (the probe's pass)")
        if "PROBE " not in text:
            return failures, facts
    for key, want in (("result", "pass"), ("relocs", "ok"), ("filler", "ok"),
                      ("cmdline", probe_escape(c["cmdline"])),
                      ("type_of_loader", hex(c["type_of_loader"]))):
        if facts.get(key) != want:
            failures.append(f"{key}: expected {want!r}, got {facts.get(key)!r}")
    base = int(facts.get("phys_base", "0x1"), 16)
    failures += probe.check_phys_base(base)
    virt = int(facts.get("virt_base", "0x1"), 16)
    if c["randomised"]:
        if virt % (2 * MiB) or not probe.KERNEL_VIRT_START <= virt < probe.KERNEL_VIRT_END:
            failures.append(f"virt_base {virt:#x}: not a 2 MiB-aligned base inside the kernel's 1 GiB window")
    elif virt != probe.KERNEL_VIRT_START:
        failures.append(f"virt_base {virt:#x}, expected {probe.KERNEL_VIRT_START:#x} without randomisation")
    failures += probe.check_randomised_flag(int(facts.get("loadflags", "0x0"), 16), c["randomised"],
                                            f"for {c['cmdline']!r}")
    failures += check_efi_info(facts, c["stub"])
    descs = memory_map(facts)
    if descs is None:
        failures.append(f"memory map not readable by the probe: {facts.get('efi_memdescs')}")
    else:
        failures += (check_e820_against_map(facts, descs, c["cmdline"]) if c["stub"]
                     else check_loader_e820(facts, descs, GRUB_E820_TYPES))
    n_e820 = len(e820_entries(facts))
    if n_e820 < c["min_e820"]:
        failures.append(f"{n_e820} e820 entries, expected at least {c['min_e820']}")
    if c["road"] == "app":
        for probe_key, app_key in (("rsi", "boot_params"), ("efi_systab", "system_table")):
            if facts.get(probe_key) != app_facts.get(app_key):
                failures.append(f"{probe_key} {facts.get(probe_key)}: expected the application's "
                                f"{app_key} {app_facts.get(app_key)}")
    return failures, facts




def check_firmware32_boot(status, text):
    """What a boot under 32-bit firmware is held to (the memory checks
    above are for 64-bit firmware): the probe's pass and no stub error.
    Returns (failures, probe facts)."""
    facts = probe.parse(text)
    failures = [] if status == qemu.DEBUG_EXIT_PASS and facts.get("result") == "pass" else [
        f"qemu status {status}, probe result {facts.get('result')!r}"]
    if "EFI stub: ERROR" in text:
        failures.append("the stub reported an error")
    return failures, facts
