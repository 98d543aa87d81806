"""The probe's report ("PROBE key=value" lines on COM1) and the facts of
its placement that every road checks."""
import re

from harness.memory import E820_RAM

MiB = 1 << 20
KERNEL_MAP = 0xFFFFFFFF80000000   # virtual minus physical link address of the kernel proper
MIN_BASE = 16 * MiB               # the lowest base, physical and virtual
KERNEL_WINDOW = 0x40000000        # the kernel mapping area the virtual base must keep it in
# The probe's virtual address of a kernel at virtual base 16 MiB, and the
# end of the 1 GiB window the virtual base is chosen in.
KERNEL_VIRT_START = KERNEL_MAP + MIN_BASE
KERNEL_VIRT_END = KERNEL_MAP + KERNEL_WINDOW
LOADFLAGS_RANDOMISED = 0x02
XLOADFLAGS_MEM_ENCRYPTION = 0x80
CR4_PAE = 1 << 5
CR4_LA57 = 1 << 12
EFER_LME = 1 << 8
EL64 = 0x34364C45                 # efi_loader_signature "EL64"
EL32 = 0x32334C45                 # "EL32": the stub knew its firmware was 32-bit


def parse(text, prefix="PROBE", at_line_start=False):
    """key -> value of the "PREFIX key=value" lines (the last one wins);
    at_line_start: only lines that begin with the prefix."""
    facts = {}
    pattern = re.compile(re.escape(prefix) + r" (\S+?)=(.*)$")
    for line in text.splitlines():
        m = pattern.match(line) if at_line_start else pattern.search(line)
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


def e820_entries(facts, extension=True):
    """The e820 table, then (extension) the extension record's entries:
    [(start, end, type)]."""
    out = []
    count = int(facts.get("e820_entries", "0x0"), 16)
    ext = int(facts.get("e820_ext_entries", "0x0"), 16) if extension else 0
    for i in range(count + ext):
        key = f"e820.{i}" if i < count else f"e820_ext.{i}"
        if key in facts:
            addr, size, typ = hexes(facts[key])
            out.append((addr, addr + size, typ))
    return out


def ram_ranges(facts):
    """The e820 RAM entries (table and extension record) as (start, end),
    adjacent ones joined."""
    ranges = sorted((a, b) for a, b, t in e820_entries(facts) if t == E820_RAM)
    joined = []
    for a, b in ranges:
        if joined and a <= joined[-1][1]:
            joined[-1] = (joined[-1][0], max(b, joined[-1][1]))
        else:
            joined.append((a, b))
    return joined


def inside_one_ram_entry(start, end, e820):
    return any(t == E820_RAM and a <= start and end <= b for a, b, t in e820)


def ranges_overlap(a_start, a_size, b_start, b_size):
    return a_start < b_start + b_size and b_start < a_start + a_size


def check_phys_base(base):
    if base % (2 * MiB) or base < MIN_BASE:
        return [f"phys_base {base:#x}: not a 2 MiB-aligned base from 16 MiB on"]
    return []


def check_virt_offset(virt, needed):
    """virt: the virtual base minus KERNEL_MAP of a randomised boot."""
    if virt % (2 * MiB) or virt < MIN_BASE or virt + needed > KERNEL_WINDOW:
        return [f"virtual offset {virt:#x}: not a 2 MiB-aligned base keeping "
                f"{needed:#x} bytes inside [16 MiB, 1 GiB)"]
    return []


def check_randomised_flag(loadflags, randomised, what):
    """loadflags bit 1 says whether the kernel proper was placed at random."""
    if bool(loadflags & LOADFLAGS_RANDOMISED) != randomised:
        return [f"loadflags {loadflags:#x}: bit 1 {'clear' if randomised else 'set'} {what}"]
    return []
