#!/usr/bin/env python3
"""Boots kernel-image through its 16-bit entry: qemu's own -kernel loader
under SeaBIOS runs the real-mode setup stage, which hands over to the 32-bit
entry; the probe (the kernel proper) reports what arrived.

  realmode_test.py --list
  realmode_test.py --case NAME --image kernel-image --payload-constants payload_constants.h
                   --realmode-syms realmode.syms

Exit status: 0 pass, 1 fail, 77 skipped (no qemu).
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from harness import cli, image as kernel_image, loader as multiboot, memory, probe, qemu
from harness.probe import MiB

MEMORY = 512 * MiB
HALT_WAIT = 20           # seconds for a refused boot to print its message
QEMU_LOADER = 0xb0       # type_of_loader that qemu's -kernel loader writes
INITRD_SIZE = MiB
SETUP_TEXT = "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n"
NOKASLR_TEXT = "\r\n\r\n" + multiboot.NOKASLR + "\r\n\r\n"
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU.\r\n"


def disk(signature, boot_flag):
    """A 64 KiB raw disk whose first sector holds signature at 0x1b8 and,
    when boot_flag, 0xaa55 at 0x1fe."""
    sector = bytearray(512)
    struct.pack_into("<I", sector, 0x1b8, signature)
    if boot_flag:
        struct.pack_into("<H", sector, 0x1fe, 0xaa55)
    return bytes(sector) + bytes(0x10000 - 512)


def case(append, initrd=False, cpu=None, disks=(), serial=1, text="", halt=None, screen=None, edd=None,
         image_edit=None):
    """text: what the setup stage and the decompressor print on the serial
    port before the probe (serial: the port configured, 1 or 2); halt: the
    whole serial text of a boot the setup stage refuses, whose lines the
    screen must show too (or screen: those lines, for a refusal before any
    serial port is set up); disks: (signature, boot flag) of each disk;
    edd: the EDD facts expected (None: no disks); image_edit: a function
    changing a copy of the image."""
    if halt is not None and screen is None:
        screen = [line.rstrip() for line in halt.split("\r\n")[:-1]]
    return dict(append=append, initrd=initrd, cpu=cpu, disks=list(disks), serial=serial, text=text,
                halt=halt, screen=screen, edd=edd, image_edit=image_edit)


def drop_setup_signature(data):
    """Clears the setup signature, the last word of the real-mode part's
    initialised data (after its code: from 0x4000 on)."""
    end = kernel_image.pm_offset(data)
    at = data.rfind(struct.pack("<I", 0x5a5aaa55), 0x4000, end)
    assert at > 0 and at % 4 == 0, "no setup signature in the image"
    data[at:at + 4] = bytes(4)


CASES = {
    # Command line, initial RAM disk and BIOS memory map as qemu hands them over.
    "cmdline_initrd": case("nokaslr earlyprintk=ttyS0 debug", initrd=True, text=SETUP_TEXT + NOKASLR_TEXT),
    # Randomised placement; quiet and edd=off silence the stage.
    "randomised": case("earlyprintk=ttyS0 quiet edd=off", initrd=True),
    # The serial console from "console=" on the second port.
    "console_com2": case("nokaslr console=uart8250,io,0x2f8,115200 debug", serial=2,
                         text=SETUP_TEXT + NOKASLR_TEXT),
    # Two disks: records for both; MBR signatures up to the last one whose
    # sector carries the boot flag.
    "disks": case("nokaslr", disks=[(0x11223344, False), (0x55667788, True)],
                  edd={"eddbuf_entries": "0x2", "edd.0": "0x80", "edd.1": "0x81",
                       "edd_mbr_sig_buf_entries": "0x2", "edd_mbr_sig.0": "0x11223344",
                       "edd_mbr_sig.1": "0x55667788"}),
    "disks_skipmbr": case("nokaslr edd=skipmbr", disks=[(0x11223344, True)],
                          edd={"eddbuf_entries": "0x1", "edd.0": "0x80", "edd_mbr_sig_buf_entries": "0x0"}),
    # The CPU check refuses the boot.
    "cpu_32bit": case("earlyprintk=ttyS0", cpu="qemu32",
                      halt="This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n" + UNABLE),
    "cpu_486": case("earlyprintk=ttyS0", cpu="486",
                    halt="This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n" + UNABLE),
    "cpu_no_sse2": case("earlyprintk=ttyS0", cpu="qemu64,-sse2,vendor=GenuineIntel",
                        halt="This kernel requires the following features not present on the CPU:\r\n"
                             "sse2 \r\n" + UNABLE),
    "cpu_no_pae_sse2": case("earlyprintk=ttyS0", cpu="qemu64,-pae,-sse2,vendor=GenuineIntel",
                            halt="This kernel requires the following features not present on the CPU:\r\n"
                                 "pae sse2 \r\n" + UNABLE),
    # A loader that loaded too little of the real-mode part.
    "no_setup_signature": case("earlyprintk=ttyS0", halt="", screen=["No setup signature found..."],
                               image_edit=drop_setup_signature),
}


def qemu_command(c, image, tmp):
    serials = [os.path.join(tmp, f"com{i}.txt") for i in (1, 2)]
    cmd = qemu.command(str(MEMORY // MiB) + "M", serials)
    if c["image_edit"]:
        image = kernel_image.edited_copy(image, c["image_edit"], tmp)
    cmd += ["-kernel", image, "-append", c["append"]]
    if c["initrd"]:
        path = os.path.join(tmp, "initrd")
        open(path, "wb").write(os.urandom(INITRD_SIZE))
        cmd += ["-initrd", path]
    for i, (signature, flag) in enumerate(c["disks"]):
        path = os.path.join(tmp, f"disk{i}.img")
        open(path, "wb").write(disk(signature, flag))
        cmd += ["-drive", f"file={path},format=raw,if=ide,index={i}"]
    if c["cpu"]:
        cmd += ["-cpu", c["cpu"]]
    return cmd, serials


def check_boot(c, status, texts, tmp, needed):
    """needed: the bytes the kernel proper occupies from its base."""
    failures = []
    f = probe.parse(texts[0], at_line_start=True)

    def expect(key, want):
        if f.get(key) != want:
            failures.append(f"{key}: expected {want}, got {f.get(key)}")

    def num(key):
        try:
            return int(f.get(key, ""), 16)
        except ValueError:
            failures.append(f"{key}: no number ({f.get(key)})")
            return 0

    if status != qemu.DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {qemu.DEBUG_EXIT_PASS}")
    for key, want in (("result", "pass"), ("relocs", "ok"), ("filler", "ok"), ("cmdline", c["append"]),
                      ("type_of_loader", hex(QEMU_LOADER)), ("sentinel", "0x0"), ("idt", "0x0,0x0")):
        expect(key, want)
    randomised = "nokaslr" not in c["append"].split()
    # loaded high, heap set by the loader, bit 1 only with randomisation
    expect("loadflags", hex(0x81 | (probe.LOADFLAGS_RANDOMISED if randomised else 0)))
    rsi = num("rsi")
    if not rsi or rsi + 0x1000 > MiB:
        failures.append(f"boot_params at {rsi:#x}: not the setup stage's copy below 1 MiB")

    # The BIOS memory map, and the two older memory sizes agreeing with it.
    e820 = probe.e820_entries(f, extension=False) if num("e820_entries") else []
    if len(e820) < 3 or e820[0][0] != 0 or e820[0][2] != memory.E820_RAM:
        failures.append(f"e820 map without low RAM at 0: {memory.show_e820_list(e820)}")
    high = [e for e in e820 if e[0] == MiB and e[2] == memory.E820_RAM]
    if not high:
        failures.append(f"e820 map without RAM at 1 MiB: {memory.show_e820_list(e820)}")
    else:
        ram_end = high[0][1]
        if not MEMORY - 2 * MiB < ram_end <= MEMORY:
            failures.append(f"RAM at 1 MiB ends at {ram_end:#x}, outside the last 2 MiB of {MEMORY:#x}")
        expect("alt_mem_k", hex((ram_end - MiB) // 1024))
        expect("screen_info.ext_mem_k", hex(min((ram_end - MiB) // 1024, 0xfc00)))

    base = num("phys_base")
    if not randomised:
        expect("phys_base", hex(probe.MIN_BASE))
        expect("virt_base", hex(probe.KERNEL_VIRT_START))
    elif probe.check_phys_base(base) or not probe.inside_one_ram_entry(base, base + needed, e820):
        failures.append(f"kernel [{base:#x}, {base + needed:#x}): not 2 MiB-aligned from 16 MiB on "
                        f"inside one e820 RAM entry: {memory.show_e820_list(e820)}")

    if c["initrd"]:
        data = open(os.path.join(tmp, "initrd"), "rb").read()
        addr, size, crc = (int(v, 16) for v in f.get("initrd", "0,0,0").split(","))
        if (size, crc) != (len(data), zlib.crc32(data)):
            failures.append(f"initrd: size {size:#x} crc {crc:#x}, expected {len(data):#x} "
                            f"{zlib.crc32(data):#x}")
        if probe.ranges_overlap(base, needed, addr, size):
            failures.append(f"kernel at {base:#x} overlaps the initrd at {addr:#x}")
    else:
        expect("initrd", "0x0,0x0,0x0")

    for key, want in (c["edd"] or {"eddbuf_entries": "0x0", "edd_mbr_sig_buf_entries": "0x0"}).items():
        if key.startswith("edd."):
            got = f.get(key, "").split(",")
            # device, then version, interface bits, geometry; 512-byte sectors
            if got[0] != want or len(got) != 7 or got[6] != "0x200":
                failures.append(f"{key}: expected drive {want} with 512-byte sectors, got {f.get(key)}")
        else:
            expect(key, want)

    # The text mode the stage found is described for the console.
    for key, want in (("orig_video_mode", "0x3"), ("orig_video_cols", "0x50"), ("orig_video_lines", "0x19"),
                      ("orig_video_points", "0x10")):
        expect("screen_info." + key, want)

    for port, t in enumerate(texts, 1):
        before = t.split("PROBE ", 1)[0] if port == 1 else t
        want = c["text"] if port == c["serial"] else ""
        if before != want:
            failures.append(f"serial port {port}: {before!r} before the probe, expected {want!r}")
    return failures


def run_halt_case(c, cmd, serials, tmp):
    """A boot the setup stage refuses: its whole message on the serial port,
    its lines consecutive on the text screen, qemu still running."""
    qmp = os.path.join(tmp, "qmp.sock")
    vga = os.path.join(tmp, "vga.bin")
    proc = subprocess.Popen(cmd + qemu.qmp_option(qmp), stdin=subprocess.DEVNULL)
    want = c["screen"]

    def screen_shows():
        qemu.qmp_monitor(qmp, [qemu.save_screen(vga)])
        rows = qemu.screen_rows(open(vga, "rb").read())
        return any(rows[i:i + len(want)] == want for i in range(len(rows))), rows

    deadline = time.time() + HALT_WAIT
    shown, rows = False, []
    try:
        time.sleep(0.5)  # the monitor socket
        while time.time() < deadline and proc.poll() is None and not shown:
            shown, rows = screen_shows()
            time.sleep(0.2)
        if shown:
            time.sleep(1)  # anything printed after the message would show now
            shown, rows = screen_shows()
        text = qemu.read_serial(serials[0])
        running = proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
    failures = []
    if text != c["halt"]:
        failures.append(f"serial text {text!r}, expected {c['halt']!r}")
    if not running:
        failures.append(f"qemu ended with status {proc.returncode}: the stage must halt")
    if not shown:
        failures.append(f"screen lacks {want}: {rows}")
    return failures


OLD_LOADER_CMDLINE = "earlyprintk=ttyS0 debug"
OLD_LOADER_HALT = 0x8000     # code32_start: the loader's 32-bit halt loop
OLD_LOADERS = {
    # No heap: the stack ends 0x400 past the stage's data, no MBR reads.
    "old_loader": dict(segment=0x9000, loadflags=0x01, heap_end=None,
                       text="early console in setup code\r\n"
                            "WARNING: Ancient bootloader, some functionality may be limited!\r\n"
                            "Probing EDD (edd=off to disable)... ok\r\n"),
    # A heap up to 0xfe00: heap_end_ptr + 0x400 carries, the stack top is 0xfffc.
    "old_loader_heap": dict(segment=0x8000, loadflags=0x81, heap_end=0xfe00,
                            text="early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n"),
}


def old_loader_disk(image, loader, tmp):
    """A disk whose boot sector (old_loader.S) loads the image's real-mode part."""
    data = open(image, "rb").read()
    sectors = data[0x1f1] + 1
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "old_loader.S")
    obj, elf = os.path.join(tmp, "old_loader.o"), os.path.join(tmp, "old_loader.elf")
    defines = [f"-DSECTORS={sectors}", f'-DCMDLINE="{OLD_LOADER_CMDLINE}"',
               f"-DSEGMENT={loader['segment']:#x}", f"-DLOADFLAGS={loader['loadflags']:#x}"]
    if loader["heap_end"] is not None:
        defines.append(f"-DHEAP_END_PTR={loader['heap_end']:#x}")
    subprocess.run(["gcc", "-m32", "-c"] + defines + [src, "-o", obj], check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-Ttext", "0x7c00", "--oformat", "binary", obj, "-o", elf],
                   check=True)
    boot = open(elf, "rb").read()
    assert len(boot) == 512, f"boot sector of {len(boot)} bytes"
    path = os.path.join(tmp, "disk.img")
    open(path, "wb").write(boot + data[:sectors * 512] + bytes(0x10000))
    return path, boot


def run_old_loader_case(loader, image, realmode_syms, tmp):
    """The stage entered by an old loader (old_loader.S): the stack in
    another segment, the old command-line protocol; then the hand-over's
    registers and the stage's boot_params."""
    syms, _ = kernel_image.read_syms(realmode_syms)
    base = loader["segment"] * 16
    disk_path, boot_sector = old_loader_disk(image, loader, tmp)
    serial, qmp = os.path.join(tmp, "com1.txt"), os.path.join(tmp, "qmp.sock")
    cmd = qemu.command(serials=[serial], debug_exit=False) + [
        "-drive", f"file={disk_path},format=raw,if=ide"] + qemu.qmp_option(qmp)
    proc = qemu.start(cmd)
    regs, params = "", []
    try:
        deadline = time.time() + HALT_WAIT
        time.sleep(0.5)
        while time.time() < deadline and proc.poll() is None:
            regs = qemu.qmp_monitor(qmp, ["info registers"])[0]
            eip = re.search(r"EIP=([0-9a-f]+)", regs)
            if eip and OLD_LOADER_HALT <= int(eip.group(1), 16) <= OLD_LOADER_HALT + 3:
                break
            time.sleep(0.2)
        at = base + syms["setup_params"]
        params = qemu.read_words(qemu.qmp_monitor(qmp, [f"xp /1024wx {at:#x}"])[0])
    finally:
        proc.kill()
        proc.wait()
    failures = []
    text = qemu.read_serial(serial)
    if text != loader["text"]:
        failures.append(f"serial {text!r}, expected {loader['text']!r}")
    gdt = base + next(v for k, v in syms.items() if "setup_gdt" in k)
    # The stack top: 0x400 past the end of the data or the heap, 4-aligned,
    # 0xfffc when that carries out of 16 bits.
    top = ((loader["heap_end"] if loader["heap_end"] is not None else syms["setup_bss_end"]) + 0x400) & ~3
    top = base + (top if top < 0x10000 else 0xfffc)
    want = [("EIP", rf"EIP=0000800[0-3]"), ("EAX", "EAX=00008000"),
            ("ESI", f"ESI={base + syms['setup_params']:08x}"),
            ("other registers", "EBX=00000000 ECX=00000000 EDX=00000000"), ("EDI", "EDI=00000000"),
            ("EBP", "EBP=00000000"), ("CS", r"CS =0010 00000000 ffffffff 00cf9b00"),
            ("TR", r"TR =0020 00001000 00000067 00008[9b]00"), ("LDT", r"LDT=0000 "),
            ("GDT", rf"GDT=\s+{gdt:08x} 00000027"), ("IDT", r"IDT=\s+00000000 00000000")]
    for seg in ("ES", "SS", "DS", "FS", "GS"):
        want.append((seg, rf"{seg} =0018 00000000 ffffffff 00cf9300"))
    for what, pattern in want:
        if not re.search(pattern, regs):
            failures.append(f"{what}: {pattern!r} not in the registers")
    esp = re.search(r"ESP=([0-9a-f]+)", regs)
    if not esp or not top - 0x100 <= int(esp.group(1), 16) < top:
        failures.append(f"ESP {esp.group(1) if esp else None}: not just below the stack top {top:#x}")
    efl = re.search(r"EFL=([0-9a-f]+)", regs)
    if not efl or int(efl.group(1), 16) & 0x200:
        failures.append("interrupts enabled at the hand-over")
    cr0 = re.search(r"CR0=([0-9a-f]+)", regs)
    if not cr0 or int(cr0.group(1), 16) & 0x80000001 != 1:
        failures.append(f"CR0 {cr0.group(1) if cr0 else None}: protected mode without paging expected")
    if len(params) == 1024:
        block = struct.pack("<1024I", *params)
        cmd_line_ptr = struct.unpack_from("<I", block, 0x228)[0]
        if cmd_line_ptr != base + 0x7000:
            failures.append(f"cmd_line_ptr {cmd_line_ptr:#x}, expected {base + 0x7000:#x} (old protocol)")
        if block[0x1e8] == 0:
            failures.append("no e820 entries in the stage's boot_params")
        if struct.unpack_from("<I", block, 0x214)[0] != OLD_LOADER_HALT:
            failures.append("code32_start not copied from the loaded header")
        # The boot disk: one EDD record; its MBR signature only with a heap.
        heap = loader["heap_end"] is not None
        want_edd = (1, 1 if heap else 0, struct.unpack_from("<I", boot_sector, 0x1b8)[0] if heap else 0)
        got_edd = (block[0x1e9], block[0x1ea], struct.unpack_from("<I", block, 0x290)[0])
        if got_edd != want_edd:
            failures.append(f"EDD records, MBR signature entries, first signature {got_edd}, "
                            f"expected {want_edd}")
    else:
        failures.append("boot_params not read")
    if failures:
        print(regs)
    return failures


def run_case(name, a):
    if shutil.which(qemu.QEMU) is None:
        return cli.skipped([qemu.QEMU])
    with tempfile.TemporaryDirectory(prefix=f"realmode-{name}-") as tmp:
        if name in OLD_LOADERS:
            failures = run_old_loader_case(OLD_LOADERS[name], a.image, a.realmode_syms, tmp)
        else:
            c = CASES[name]
            cmd, serials = qemu_command(c, a.image, tmp)
            if c["halt"] is not None:
                print("run:", " ".join(cmd))
                failures = run_halt_case(c, cmd, serials, tmp)
            else:
                status = qemu.run(cmd, multiboot.BOOT_TIMEOUT)
                texts = [qemu.read_serial(p) for p in serials]
                print(texts[0])
                failures = check_boot(c, status, texts, tmp, kernel_image.output_size(a.payload_constants))
    return cli.report(name, failures)


def main():
    a = cli.parse_args(list(CASES) + list(OLD_LOADERS), "--image", "--payload-constants", "--realmode-syms")
    return run_case(a.case, a)


if __name__ == "__main__":
    sys.exit(main())
