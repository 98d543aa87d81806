#!/usr/bin/env python3
"""Boots kernel-image with the probe as its kernel proper under qemu
(SeaBIOS), through the multiboot test loader, and checks the probe's report.

  boot_test.py --list
  boot_test.py --case NAME --loader loader.elf --image kernel-image --syms pmode.syms

Exit status: 0 pass, 1 fail, 77 skipped (no qemu).
"""
import argparse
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


def case(entry, load, flags=(), cpu=None, base=None, halt_at=None, patch=None, cmdline="nokaslr",
         mem_encrypt=False, randomised=False):
    """base: the phys_base the probe must report; halt_at: the image symbol
    whose halt loop the CPU must be found in instead (nothing printed);
    patch: {symbol: byte} written into a copy of the image; mem_encrypt:
    xloadflags bit 7 expected set; randomised: the randomiser chooses the
    base (any 2 MiB-aligned one from 16 MiB on) and sets loadflags bit 1."""
    return dict(entry=entry, load=load, flags=list(flags), cpu=cpu, base=base,
                halt_at=halt_at, patch=patch or {}, cmdline=cmdline,
                mem_encrypt=mem_encrypt, randomised=randomised)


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
    # Without "nokaslr" the randomiser places the kernel proper.
    "randomised": case(64, 0x1234000, cmdline="quiet", randomised=True),
    # CPUs the image cannot run on: the 32-bit head halts without a word.
    "no_long_mode": case(32, 0x100000, cpu="qemu32", halt_at="halt_forever"),
    "no_sse2": case(32, 0x100000, cpu="qemu64,-sse2", halt_at="halt_forever"),
    # Not on the native road: the 32-bit head goes on at the mixed-mode
    # resume (a halting placeholder for now) in 64-bit mode.
    "not_native": case(32, 0x1234000, patch={FIRMWARE_IS_NATIVE: 0}, halt_at="mixed_mode_resume64"),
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
    syms = {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 3:
            syms[parts[0]] = int(parts[2], 16)
    return syms


def patched_image(image, patch, syms, tmp):
    data = bytearray(open(image, "rb").read())
    pm_offset = image_facts(image)["pm_offset"]
    for sym, value in patch.items():
        data[pm_offset + syms[sym]] = value
    out = os.path.join(tmp, "kernel-image")
    open(out, "wb").write(data)
    return out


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


def head32_page_tables(load, image, syms):
    """Where the 32-bit head must build its map: the copy's page area, the
    copy ending at base + init_size."""
    facts = image_facts(image)
    align = facts["kernel_alignment"]
    base = max((load + align - 1) // align * align, 0x1000000)
    copy = base + facts["init_size"] - (syms["image_end"] - syms["_head"])
    return copy + syms["boot_page_tables"]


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


def run_case(name, loader, image, syms_path):
    c = CASES[name]
    entry, load, flags, cmdline, cpu = c["entry"], c["load"], c["flags"], c["cmdline"], c["cpu"]
    syms = read_syms(syms_path)
    failures = []
    with tempfile.TemporaryDirectory(prefix="boot-test-") as tmp:
        if c["patch"]:
            image = patched_image(image, c["patch"], syms, tmp)
        serial = os.path.join(tmp, "serial.txt")
        qmp = os.path.join(tmp, "qmp.sock")
        append = " ".join([f"entry={entry}", f"load={load:#x}"] + flags + ["--", cmdline])
        cmd = [QEMU, "-m", "512M", "-no-reboot", "-display", "none", "-net", "none",
               "-serial", f"file:{serial}", "-monitor", "none",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
               "-kernel", loader, "-initrd", image, "-append", append]
        if cpu:
            cmd += ["-cpu", cpu]
        print("run:", " ".join(cmd))
        if c["halt_at"]:
            # The halt loop is cli; hlt; jmp: a halted CPU's IP is 2 past it.
            halt_ip = load + syms[c["halt_at"]] + 2
            top = head32_page_tables(load, image, syms)
            cmd += ["-qmp", f"unix:{qmp},server=on,wait=off"]
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
            halted, regs, monitor = False, "", []
            deadline = time.monotonic() + HALT_WAIT
            try:
                while time.monotonic() < deadline and proc.poll() is None:
                    time.sleep(0.5)
                    if not os.path.exists(qmp):
                        continue
                    try:
                        monitor = qmp_monitor(qmp, [
                            "info registers",
                            f"xp /2wx {load + syms['boot_gdt']:#x}",
                            f"xp /64wx {load + syms['boot_idt32']:#x}",
                            f"xp /2wx {top:#x}",
                            f"xp /8wx {top + 0x1000:#x}",
                            f"xp /2wx {top + 0x2000:#x}",
                            f"xp /2wx {top + 0x2000 + 2047 * 8:#x}"])
                        regs = monitor[0]
                    except (OSError, ValueError):
                        continue  # not listening yet, or qemu has just ended
                    ip = re.search(r"[ER]IP=([0-9a-f]+)", regs)
                    if "HLT=1" in regs and ip and int(ip.group(1), 16) == halt_ip:
                        halted = True
                        break
            finally:
                status = proc.poll()
                proc.kill()
                proc.wait()
            text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
            print(text, end="")
            if status is not None:
                failures.append(f"qemu ended (status {status}) instead of halting")
            if not halted:
                failures.append(f"CPU not seen halted at {c['halt_at']} ({halt_ip:#x}); last registers:\n" + regs)
            elif c["halt_at"] == "mixed_mode_resume64":
                if "CS64" not in regs:
                    failures.append("halted outside 64-bit mode:\n" + regs)
                failures += check_head32_long_mode(regs, *monitor[3:], top)
            elif c["halt_at"] == "halt_forever":
                failures += check_head32_tables(*monitor[:3], load, syms)
            if any(not line.startswith("LOADER ") for line in text.splitlines()):
                failures.append("something printed after the loader")
            return failures

        try:
            status = subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=BOOT_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            status = "timeout"
        text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print(text, end="")

    facts_seen = {}
    for line in text.splitlines():
        m = re.match(r"PROBE (\S+?)=(.*)$", line)
        if m:
            facts_seen[m.group(1)] = m.group(2)
    loader_line = re.search(r"^LOADER .*boot_params=(0x[0-9a-f]+)", text, re.M)

    def expect_eq(key, want):
        got = facts_seen.get(key)
        if got != want:
            failures.append(f"{key}: expected {want}, got {got}")

    if status != DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {DEBUG_EXIT_PASS}")
    expect_eq("result", "pass")
    expect_eq("relocs", "ok")
    expect_eq("filler", "ok")
    if c["randomised"]:
        base = int(facts_seen.get("phys_base", "0x1"), 16)
        if base % 0x200000 or base < 0x1000000:
            failures.append(f"phys_base {base:#x}: not a 2 MiB-aligned base from 16 MiB on")
    else:
        expect_eq("phys_base", hex(c["base"]))
    expect_eq("idt", "0x0,0x0")
    if not loader_line:
        failures.append("no LOADER line")
    else:
        expect_eq("rsi", loader_line.group(1))
    if "sentinel" not in flags:
        expect_eq("cmdline", cmdline)
    loadflags = int(facts_seen.get("loadflags", "0x2"), 16)
    if bool(loadflags & 0x2) != c["randomised"]:
        failures.append(f"loadflags {loadflags:#x}: bit 1 {'clear' if c['randomised'] else 'set'}"
                        f" {'with' if c['randomised'] else 'without'} randomisation")
    xloadflags = int(facts_seen.get("xloadflags", "0x80"), 16)
    if bool(xloadflags & 0x80) != c["mem_encrypt"]:
        failures.append(f"xloadflags {xloadflags:#x}: memory-encryption bit 7 "
                        f"{'clear' if c['mem_encrypt'] else 'set'} for {cmdline!r}")
    if int(facts_seen.get("e820_entries", "0"), 16) == 0:
        failures.append("no e820 entries reached the probe")
    if "setup_data" in flags:
        for i, (typ, length) in enumerate(SETUP_DATA_CHAIN):
            expect_eq(f"setup_data.{i}", f"{typ:#x},{length:#x}")
        expect_eq("setup_data_records", hex(len(SETUP_DATA_CHAIN)))
    stray = [l for l in text.splitlines() if not l.startswith(("LOADER ", "PROBE "))]
    if stray:
        failures.append(f"unexpected output (a normal boot prints nothing): {stray[:3]}")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case")
    ap.add_argument("--loader")
    ap.add_argument("--image")
    ap.add_argument("--syms", help="symbols of the protected-mode part (nm -P)")
    args = ap.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    if shutil.which(QEMU) is None:
        print(f"SKIPPED: {QEMU} not found")
        return 77
    if image_facts(args.image)["kernel_alignment"] != 0x200000:
        print("FAIL: the cases assume kernel_alignment 0x200000")
        return 1
    failures = run_case(args.case, args.loader, args.image, args.syms)
    for f in failures:
        print(f"FAIL [{args.case}]: {f}")
    if not failures:
        print(f"PASS [{args.case}]")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
