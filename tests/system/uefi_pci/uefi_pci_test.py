#!/usr/bin/env python3
"""PCI option ROMs that the stub hands to the kernel proper under OVMF x64
and 32-bit OVMF, read from the probe's report: an e1000 NIC with qemu's
iPXE option ROM gets a setup_data record of type 3 with its vendor and
device IDs, its location and a copy of the ROM image; the same NIC without
a ROM gets none. Boots on x64 are also held to the checks of
harness/uefi.py.

  uefi_pci_test.py --list
  uefi_pci_test.py --case NAME --image kernel-image

Exit status: 0 pass, 1 fail, 77 skipped (qemu, OVMF or the ROM is missing).
"""
import os
import subprocess
import sys
import tempfile

from harness import cli, firmware, probe, uefi

E1000_ROM = "/usr/lib/ipxe/qemu/efi-e1000.rom"
E1000_VENDOR, E1000_DEVICE = 0x8086, 0x100E
NIC_SLOT = 5
ROM_SIGNATURE = 0xAA55
SETUP_E820_EXT, SETUP_PCI, SETUP_APPLE_PROPERTIES = 1, 3, 5

# -kernel runs before any boot option, so the NIC's ROM never network-boots.
CASES = {
    "e1000_rom": dict(romfile=E1000_ROM, firmware32=False),
    "e1000_without_rom": dict(romfile="", firmware32=False),
    # 32-bit firmware (mixed mode): the protocol's 32-bit layout, through the thunk.
    "e1000_rom_firmware32": dict(romfile=E1000_ROM, firmware32=True),
}
FIRMWARE = {False: firmware.OVMF_X64, True: firmware.OVMF_IA32}


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def setup_data_types(facts):
    types, n = [], 0
    while f"setup_data.{n}" in facts:
        value = facts[f"setup_data.{n}"]
        types.append(int(value.split(",")[0], 16) if value != "unmapped" else None)
        n += 1
    return types


def pci_roms(facts):
    roms, n = [], 0
    while f"pci_rom.{n}" in facts:
        value = facts[f"pci_rom.{n}"]
        roms.append(None if value == "unmapped" else probe.hexes(value))
        n += 1
    return roms


def check(c, status, text):
    if c["firmware32"]:
        failures, facts = uefi.check_firmware32_boot(status, text)
    else:
        failures, facts = uefi.check_boot(uefi.case("kernel", append="nokaslr"), status, text, {})
    if "PROBE " not in text:
        return failures
    types = setup_data_types(facts)
    roms = pci_roms(facts)
    if types.count(SETUP_PCI) != len(roms):
        failures.append(f"{types.count(SETUP_PCI)} type-3 records in the chain {types}, "
                        f"but {len(roms)} pci_rom lines")
    # Chain order: the option ROMs, then the device properties, then the
    # e820 extension.
    rank = {SETUP_PCI: 0, SETUP_APPLE_PROPERTIES: 1, SETUP_E820_EXT: 2}
    ranks = [rank[t] for t in types if t in rank]
    if ranks != sorted(ranks):
        failures.append(f"setup_data records out of order: {types}")
    for i, r in enumerate(roms):
        if r is None:
            failures.append(f"pci_rom.{i} unmapped")
            continue
        vendor, devid, size, segment, bus, device, function, sig, _ = r
        if size == 0 or size > 0x1000000 or sig != ROM_SIGNATURE:
            failures.append(f"pci_rom.{i} {vendor:#06x}:{devid:#06x}: size {size:#x}, "
                            f"first word {sig:#x} (0 also when len does not match)")
    nic = [r for r in roms if r and (r[0], r[1]) == (E1000_VENDOR, E1000_DEVICE)]
    if c["romfile"]:
        if len(nic) != 1:
            failures.append(f"{len(nic)} records of the e1000, expected one: {roms}")
        else:
            _, _, size, segment, bus, device, function, _, fnv = nic[0]
            with open(c["romfile"], "rb") as f:
                rom = f.read()
            rom_file = len(rom)
            # RomSize: the images the ROM holds, at most its BAR's size.
            bar = 1 << (rom_file - 1).bit_length()
            if not 512 <= size <= bar:
                failures.append(f"e1000 ROM size {size:#x}: not within 512..{bar:#x} "
                                f"for a {rom_file}-byte ROM file")
            elif size <= rom_file and fnv != fnv1a(rom[:size]):
                failures.append(f"e1000 ROM copy differs from the first {size:#x} bytes of "
                                f"{c['romfile']}")
            if (segment, bus, device, function) != (0, 0, NIC_SLOT, 0):
                failures.append(f"e1000 at {segment}:{bus}:{device}.{function}, "
                                f"expected 0:0:{NIC_SLOT}.0")
    elif nic:
        failures.append(f"a record for the e1000 without a ROM: {nic}")
    return failures


def run_case(name, image):
    c = CASES[name]
    nic = f"e1000,addr={NIC_SLOT:#x},romfile={c['romfile']}"
    args = ["-kernel", image, "-append", "nokaslr", "-device", nic]
    with tempfile.TemporaryDirectory(prefix=f"uefi-pci-{name}-") as tmp:
        status, text = firmware.boot(tmp, args, FIRMWARE[c["firmware32"]], stop=firmware.BOOT_MANAGER)
    print("--- serial output")
    print(text, end="" if text.endswith("\n") else "\n")
    return check(c, status, text)


def main():
    args = cli.parse_args(CASES, "--image")
    c = CASES[args.case]
    missing = firmware.missing(FIRMWARE[c["firmware32"]]) + [p for p in (E1000_ROM,) if not os.path.exists(p)]
    if missing:
        return cli.skipped(missing)
    if not args.image or not os.path.exists(args.image):
        print(f"FAIL: no image {args.image!r}")
        return 1
    try:
        failures = run_case(args.case, args.image)
    except (OSError, subprocess.SubprocessError) as e:
        failures = [f"not run: {e}"]
    return cli.report(args.case, failures)


if __name__ == "__main__":
    sys.exit(main())
