"""Checks of the built kernel-image file with independent readers: zlib's
CRC-32, pefile and objdump for the PE headers, the lz4 tool for the
payload. Paths come from the environment (see CMakeLists.txt)."""
import os
import re
import struct
import subprocess
import tempfile
import unittest
import zlib

import pefile

ENV = os.environ
IMAGE = open(ENV["KERNEL_IMAGE"], "rb").read()
REALMODE = 0x5000


def u(fmt, offset):
    return struct.unpack_from("<" + fmt, IMAGE, offset)[0]


def read_syms(path):
    syms = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 3:
            syms[f[0]] = int(f[2], 16)
    return syms


def read_defines(path):
    return {m.group(1): int(m.group(2), 0)
            for m in re.finditer(r"^#define (\w+) (0x[0-9a-fA-F]+|\d+)$", open(path).read(), re.M)}


PM = read_syms(ENV["PMODE_SYMS"])
RM = read_syms(ENV["REALMODE_SYMS"])
CONST = read_defines(ENV["PAYLOAD_CONSTANTS"])
HDR = {  # setup_header fields: file offset, struct format
    "setup_sects": (0x1f1, "B"), "root_flags": (0x1f2, "H"), "syssize": (0x1f4, "I"),
    "ram_size": (0x1f8, "H"), "vid_mode": (0x1fa, "H"), "root_dev": (0x1fc, "H"),
    "boot_flag": (0x1fe, "H"), "jump": (0x200, "H"), "header": (0x202, "I"), "version": (0x206, "H"),
    "realmode_swtch": (0x208, "I"), "start_sys_seg": (0x20c, "H"), "kernel_version": (0x20e, "H"),
    "type_of_loader": (0x210, "B"), "loadflags": (0x211, "B"), "setup_move_size": (0x212, "H"),
    "code32_start": (0x214, "I"), "ramdisk_image": (0x218, "I"), "ramdisk_size": (0x21c, "I"),
    "bootsect_kludge": (0x220, "I"), "heap_end_ptr": (0x224, "H"), "ext_loader_ver": (0x226, "B"),
    "ext_loader_type": (0x227, "B"), "cmd_line_ptr": (0x228, "I"), "initrd_addr_max": (0x22c, "I"),
    "kernel_alignment": (0x230, "I"), "relocatable_kernel": (0x234, "B"), "min_alignment": (0x235, "B"),
    "xloadflags": (0x236, "H"), "cmdline_size": (0x238, "I"), "hardware_subarch": (0x23c, "I"),
    "hardware_subarch_data": (0x240, "Q"), "payload_offset": (0x248, "I"), "payload_length": (0x24c, "I"),
    "setup_data": (0x250, "Q"), "pref_address": (0x258, "Q"), "init_size": (0x260, "I"),
    "handover_offset": (0x264, "I"), "kernel_info_offset": (0x268, "I"),
}


def hdr(name):
    offset, fmt = HDR[name]
    return u(fmt, offset)


class ImageFile(unittest.TestCase):
    def test_crc_of_whole_file(self):
        self.assertEqual(zlib.crc32(IMAGE), 0xffffffff)
        self.assertEqual(u("I", len(IMAGE) - 4), zlib.crc32(IMAGE[:-4]) ^ 0xffffffff)
        for offset in (0, 0x1f1, REALMODE + hdr("payload_offset") + 100, len(IMAGE) - 5):
            spoilt = bytearray(IMAGE)
            spoilt[offset] ^= 0x01
            self.assertNotEqual(zlib.crc32(spoilt), 0xffffffff, "byte at %#x changed" % offset)

    def test_sizes_agree_with_file(self):
        self.assertEqual((hdr("setup_sects") + 1) * 512, REALMODE)
        self.assertEqual(hdr("syssize") * 16 + REALMODE, len(IMAGE))
        self.assertEqual(len(IMAGE) % 512, 0)

    def test_setup_header_constants(self):
        expected = {
            "setup_sects": 0x27, "root_flags": 1, "ram_size": 0, "vid_mode": 0xffff, "root_dev": 0,
            "boot_flag": 0xaa55, "jump": 0x6aeb, "header": 0x53726448, "version": 0x020f, "realmode_swtch": 0,
            "start_sys_seg": 0x1000, "type_of_loader": 0, "loadflags": 0x01, "setup_move_size": 0x8000,
            "code32_start": 0x100000, "ramdisk_image": 0, "ramdisk_size": 0, "bootsect_kludge": 0,
            "ext_loader_ver": 0, "ext_loader_type": 0, "cmd_line_ptr": 0, "initrd_addr_max": 0x7fffffff,
            "kernel_alignment": 0x200000, "relocatable_kernel": 1, "min_alignment": 0x15, "xloadflags": 0x7f,
            "cmdline_size": 0x7ff, "hardware_subarch": 0, "hardware_subarch_data": 0, "setup_data": 0,
            "pref_address": 0x1000000,
        }
        for name, value in expected.items():
            self.assertEqual(hdr(name), value, name)

    def test_real_mode_layout(self):
        mz = IMAGE[:0x40]
        self.assertEqual(mz[:2], b"MZ")
        self.assertEqual(struct.unpack_from("<II", mz, 0x38), (0x818223cd, 0x40))
        self.assertEqual(mz[2:0x38], bytes(0x36))
        self.assertEqual(IMAGE[0x198:0x1f1], b"\xff" * (0x1f1 - 0x198))
        # The jump lands on setup_entry.
        self.assertEqual(0x202 + IMAGE[0x201], RM["setup_entry"])
        self.assertEqual(RM["setup_entry"], 0x26c)
        # Version string where kernel_version says, NUL-terminated.
        at = hdr("kernel_version") + 0x200
        end = IMAGE.index(b"\0", at)
        self.assertEqual(IMAGE[at:end].decode(), ENV["VERSION_STRING"])
        # Setup signature as the last word of the initialised data, zero after.
        sig = RM["setup_signature"]
        self.assertEqual(u("I", sig), 0x5a5aaa55)
        self.assertEqual(sig + 4, RM["setup_data_end"])
        self.assertEqual(IMAGE[sig + 4:REALMODE], bytes(REALMODE - sig - 4))
        self.assertEqual(hdr("heap_end_ptr"), RM["setup_bss_end"] + 0x400 - 0x200)

    def test_payload_in_place(self):
        start = REALMODE + hdr("payload_offset")
        end = start + hdr("payload_length")
        self.assertEqual(hdr("payload_offset"), PM["kernel_payload"])
        self.assertEqual(hdr("payload_length"), CONST["PAYLOAD_INPUT_LEN"])
        self.assertEqual(u("I", start), 0x184c2102)
        self.assertEqual(u("I", end - 4), CONST["PAYLOAD_OUTPUT_LEN"])
        self.assertEqual(IMAGE[start:end], open(ENV["KERNEL_PAYLOAD"], "rb").read())

    def test_lz4_tool_decodes_payload(self):
        start = REALMODE + hdr("payload_offset")
        frame = IMAGE[start:start + hdr("payload_length") - 4]
        with tempfile.TemporaryDirectory() as tmp:
            src, out = os.path.join(tmp, "frame.lz4"), os.path.join(tmp, "decoded")
            open(src, "wb").write(frame)
            subprocess.run(["lz4", "-d", "-q", "-f", src, out], check=True)
            decoded = open(out, "rb").read()
        expected = open(ENV["KERNEL_STRIPPED"], "rb").read() + open(ENV["KERNEL_RELOCS"], "rb").read()
        self.assertEqual(len(decoded), CONST["PAYLOAD_OUTPUT_LEN"])
        self.assertTrue(decoded == expected, "decoded payload differs from the stripped kernel + relocations")

    def test_entries_match_linker_symbols(self):
        self.assertEqual(PM["_head"], 0)
        self.assertEqual(PM["head64_entry"], 0x200)
        self.assertEqual(hdr("handover_offset"), PM["mixed_mode_handover32"])
        self.assertEqual(hdr("handover_offset") + 0x200, PM["handover_entry"])
        self.assertEqual(hdr("kernel_info_offset"), PM["kernel_info"])
        ki = REALMODE + hdr("kernel_info_offset")
        self.assertEqual(struct.unpack_from("<4sIII", IMAGE, ki), (b"LToP", 0x10, 0x10, 0x80000009))
        compat = RM["compat_record"]
        self.assertEqual(compat, 0x4000)
        self.assertEqual(struct.unpack_from("<BBHI", IMAGE, compat),
                         (1, 8, 0x014c, REALMODE + PM["mixed_mode_pe_entry32"]))
        self.assertEqual(IMAGE[compat + 8:compat + 0x20], bytes(0x18))
        pe = pefile.PE(data=IMAGE, fast_load=True)
        self.assertEqual(pe.OPTIONAL_HEADER.AddressOfEntryPoint, REALMODE + PM["pe_image_entry"])

    def test_init_size_rule(self):
        memory = PM["image_end"]
        out, length = CONST["PAYLOAD_OUTPUT_LEN"], hdr("payload_length")
        extraction = -(-(out + out // 256 + 0x20000 - length) // 0x1000) * 0x1000
        needed = -(-max(out, CONST["PAYLOAD_KERNEL_FOOTPRINT"]) // 0x200000) * 0x200000
        init = hdr("init_size")
        self.assertGreaterEqual(init, memory + extraction)
        self.assertGreaterEqual(init, needed)
        self.assertEqual(init % 0x1000, 0)
        # With the image at its aligned base, the head's copy sits at
        # base + init_size - memory size; what follows its payload (code,
        # data, stack, page tables) lies above everything written from base:
        # the decoded payload and the kernel proper's footprint.
        written = max(out, CONST["PAYLOAD_KERNEL_FOOTPRINT"])
        copy = init - memory
        self.assertGreaterEqual(copy + PM["kernel_payload_end"], written)
        # No more than that: the formula maxed with the output buffer, unless
        # that would leave the copy's part after the payload under what is
        # written.
        rule = max(memory + extraction, needed)
        if rule - memory + PM["kernel_payload_end"] >= written:
            self.assertEqual(init, rule)

    def test_pe_headers_pefile(self):
        pe = pefile.PE(data=IMAGE)
        self.assertEqual(pe.get_warnings(), [])
        fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
        self.assertEqual(pe.DOS_HEADER.e_lfanew, 0x40)
        self.assertEqual((fh.Machine, fh.NumberOfSections, fh.TimeDateStamp, fh.PointerToSymbolTable,
                          fh.NumberOfSymbols, fh.SizeOfOptionalHeader, fh.Characteristics),
                         (0x8664, 4, 0, 0, 1, 0xa0, 0x206))
        constants = {
            "Magic": 0x20b, "MajorLinkerVersion": 2, "MinorLinkerVersion": 0x14, "SizeOfUninitializedData": 0,
            "BaseOfCode": REALMODE, "ImageBase": 0, "SectionAlignment": 0x1000, "FileAlignment": 0x200,
            "MajorOperatingSystemVersion": 0, "MinorOperatingSystemVersion": 0, "MajorImageVersion": 3,
            "MinorImageVersion": 0, "MajorSubsystemVersion": 0, "MinorSubsystemVersion": 0, "Reserved1": 0,
            "SizeOfHeaders": 0x1000, "CheckSum": 0, "Subsystem": 10, "DllCharacteristics": 0x100,
            "SizeOfStackReserve": 0, "SizeOfStackCommit": 0, "SizeOfHeapReserve": 0, "SizeOfHeapCommit": 0,
            "LoaderFlags": 0, "NumberOfRvaAndSizes": 6,
        }
        for name, value in constants.items():
            self.assertEqual(getattr(oh, name), value, name)
        self.assertEqual([(d.VirtualAddress, d.Size) for d in oh.DATA_DIRECTORY], [(0, 0)] * 6)
        sections = {s.Name.rstrip(b"\0").decode(): s for s in pe.sections}
        self.assertEqual(list(sections), [".setup", ".compat", ".text", ".data"])
        data_start = REALMODE + PM["image_data_start"]
        layout = {  # VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, Characteristics
            ".setup": (0x3000, 0x1000, 0x3000, 0x1000, 0x42000040),
            ".compat": (0x1000, 0x4000, 0x1000, 0x4000, 0x42000040),
            ".text": (data_start - REALMODE, REALMODE, data_start - REALMODE, REALMODE, 0x60000020),
            ".data": (oh.SizeOfImage - data_start, data_start, len(IMAGE) - data_start, data_start, 0xc0000040),
        }
        for name, want in layout.items():
            s = sections[name]
            got = (s.Misc_VirtualSize, s.VirtualAddress, s.SizeOfRawData, s.PointerToRawData, s.Characteristics)
            self.assertEqual(got, want, name)
            self.assertEqual((s.PointerToRelocations, s.PointerToLinenumbers, s.NumberOfRelocations,
                              s.NumberOfLinenumbers), (0, 0, 0, 0), name)
        self.assertEqual(oh.SizeOfImage, REALMODE + PM["image_end"])
        self.assertGreater(sections[".data"].Misc_VirtualSize, sections[".data"].SizeOfRawData)
        self.assertEqual(oh.SizeOfCode, sections[".text"].Misc_VirtualSize)
        self.assertEqual(oh.SizeOfInitializedData, sections[".data"].Misc_VirtualSize)

    def test_pe_headers_objdump(self):
        text = subprocess.run([ENV["OBJDUMP"], "-p", "-h", ENV["KERNEL_IMAGE"]], check=True,
                              capture_output=True, text=True).stdout
        self.assertIn("file format pei-x86-64", text)
        fields = dict(re.findall(r"^(\w+)\s+([0-9a-fA-F]+)\b", text, re.M))
        pe = pefile.PE(data=IMAGE, fast_load=True)
        oh = pe.OPTIONAL_HEADER
        expected = {
            "Magic": 0x20b, "SizeOfCode": oh.SizeOfCode, "SizeOfInitializedData": oh.SizeOfInitializedData,
            "AddressOfEntryPoint": REALMODE + PM["pe_image_entry"], "BaseOfCode": REALMODE, "ImageBase": 0,
            "SectionAlignment": 0x1000, "FileAlignment": 0x200, "MajorImageVersion": 3,
            "SizeOfImage": REALMODE + PM["image_end"], "SizeOfHeaders": 0x1000, "Subsystem": 10,
            "DllCharacteristics": 0x100, "NumberOfRvaAndSizes": 6,
        }
        for name, value in expected.items():
            self.assertEqual(int(fields[name], 16), value, name)
        self.assertEqual((int(fields["MajorLinkerVersion"]), int(fields["MinorLinkerVersion"])), (2, 20))
        # objdump's section list: name, size, VMA, LMA, file offset.
        rows = re.findall(r"^\s*\d+\s+(\.\w+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", text, re.M)
        seen = {name: (int(size, 16), int(vma, 16), int(off, 16)) for name, size, vma, off in rows}
        self.assertEqual(seen[".setup"], (0x3000, 0x1000, 0x1000))
        self.assertEqual(seen[".compat"], (0x1000, 0x4000, 0x4000))
        self.assertEqual(seen[".text"][1:], (REALMODE, REALMODE))
        self.assertEqual(seen[".data"][1:], (REALMODE + PM["image_data_start"],) * 2)

    def test_build_banner(self):
        # The banner the randomiser hashes names the release, builder and date
        # of the image's own version string, and the compiler.
        at = hdr("kernel_version") + 0x200
        version = IMAGE[at:IMAGE.index(b"\0", at)].decode()
        release, builder, date = re.fullmatch(r"(\S+) \((.*)\) #1 SMP PREEMPT_DYNAMIC (.*)", version).groups()
        banner_at = REALMODE + PM["_ZN4boot12build_bannerE"]
        size = u("Q", REALMODE + PM["_ZN4boot17build_banner_sizeE"])
        banner = IMAGE[banner_at:banner_at + size]
        self.assertEqual(banner[-1:], b"\0")
        self.assertEqual(banner[:-1].decode(),
                         f"kernel-image version {release} ({builder}) ({ENV['COMPILER']}) "
                         f"#1 SMP PREEMPT_DYNAMIC {date}\n")


if __name__ == "__main__":
    unittest.main()
