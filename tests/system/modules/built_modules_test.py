#!/usr/bin/env python3
"""Outside checks of the built modules with independent tools: modinfo,
modprobe --dump-modversions, readelf, depmod, and zlib's CRC-32."""
import os
import re
import struct
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

MODULE_DIR = os.environ["MODULE_DIR"]
MODMETA = os.environ["MODMETA"]
RELEASE = "6.12.0-03-darveno"
VERMAGIC = RELEASE + " SMP preempt mod_unload modversions "

MODINFO = {
    "dummy": [
        ("alias", "rtnl-link-dummy"),
        ("description", "Dummy netdevice driver which discards all packets sent to it"),
        ("license", "GPL"),
        ("parm", "numdummies:Number of dummy pseudo devices"),
        ("parmtype", "numdummies:int"),
        ("wexoversion", "10.1"),
        ("srcversion", "B4CD341B4ED84418ADB52E6"),
        ("depends", ""),
        ("intree", "Y"),
        ("name", "dummy"),
        ("retpoline", "Y"),
        ("vermagic", VERMAGIC),
    ],
    "raisecheck": [
        ("license", "GPL"),
        ("description", "math.int_pow KUnit test suite"),
        ("wexoversion", "10.1"),
        ("srcversion", "A06F7E8AE5E981569E72735"),
        ("depends", "kunit"),
        ("intree", "Y"),
        ("name", "raisecheck"),
        ("retpoline", "Y"),
        ("vermagic", VERMAGIC),
    ],
}

VERSIONS = {
    "dummy": """pernet_ops_rwsem down_write rtnl_lock __rtnl_link_register
        __SCT__cond_resched alloc_netdev_mqs register_netdevice free_netdev
        __rtnl_link_unregister rtnl_unlock up_write rtnl_link_unregister ether_setup
        get_random_bytes dev_addr_mod __stack_chk_fail param_ops_int
        ethtool_op_get_ts_info eth_mac_addr eth_validate_addr __fentry__
        __x86_return_thunk netif_carrier_on netif_carrier_off dev_lstats_read
        this_cpu_off skb_clone_tx_timestamp consume_skb skb_tstamp_tx module_layout""".split(),
    "raisecheck": """kunit_binary_assert_format __kunit_do_failed_assertion __stack_chk_fail
        sized_strscpy __fentry__ int_pow __x86_return_thunk module_layout""".split(),
}

CODE_TABLES = ["__mcount_loc", "__patchable_function_entries", ".return_sites", ".call_sites",
               ".orc_unwind_ip"]
COMMON_SECTIONS = [".text", ".modinfo", "__versions", ".gnu.linkonce.this_module",
                   ".note.gnu.property", ".note.gnu.build-id", ".note.Movra", ".symtab",
                   ".orc_unwind", ".orc_header", ".codetag.alloc_tags", ".BTF"] + CODE_TABLES
SECTIONS = {
    "dummy": COMMON_SECTIONS + [".init.text", ".exit.text", ".init.data", ".exit.data",
                                "__param", ".rodata", ".data..read_mostly", ".static_call_sites"],
    "raisecheck": COMMON_SECTIONS + [".kunit_test_suites", ".rodata"],
}


def run(*cmd, check=True):
    return subprocess.run(cmd, capture_output=True, text=True, check=check)


def ko(name):
    return os.path.join(MODULE_DIR, name + ".ko")


def file_section(path, section):
    """The bytes of a section as the file holds them (allocated or not)."""
    for line in run("readelf", "-S", "-W", path).stdout.splitlines():
        f = line.replace("[ ", "[").split()
        if len(f) > 5 and f[1] == section:
            with open(path, "rb") as fd:
                fd.seek(int(f[4], 16))
                return fd.read(int(f[5], 16))
    raise AssertionError(f"{path}: no section {section}")


def section_bytes(path, section):
    with tempfile.NamedTemporaryFile() as out:
        run("objcopy", "-O", "binary", "--only-section=" + section, path, out.name)
        with open(out.name, "rb") as f:
            return f.read()


def section_offset(path, section):
    for line in run("readelf", "-S", "-W", path).stdout.splitlines():
        f = line.replace("[ ", "[").split()
        if len(f) > 4 and f[1] == section:
            return int(f[4], 16)
    raise AssertionError(f"{path}: no section {section}")


def export_checksums():
    """name -> crc from the stand-in kernel's symbol map."""
    table = {}
    for line in run(MODMETA, "symbol-map").stdout.splitlines():
        value, _, sym = line.split()
        if sym.startswith("__crc_"):
            table[sym[len("__crc_"):]] = int(value, 16)
    return table


def symbols(path):
    """(section index, value) -> names of the named symbols."""
    table = {}
    for line in run("readelf", "-s", "-W", path).stdout.splitlines():
        f = line.split()
        if len(f) == 8 and f[6].isdigit():
            table.setdefault((int(f[6]), int(f[1], 16)), []).append(f[7])
    return table


def raw_relocations(path, section):
    """(offset, type, symbol, addend) of the RELA entries of a section, in order."""
    out, current = [], None
    for line in run("readelf", "-r", "-W", path).stdout.splitlines():
        m = re.match(r"Relocation section '\.rela(.*)'", line)
        if m:
            current = m.group(1)
            continue
        f = line.split()
        if current == section and len(f) >= 7 and re.fullmatch(r"[0-9a-f]{16}", f[0]):
            addend = int(f[6], 16) if f[5] == "+" else -int(f[6], 16)
            out.append((int(f[0], 16), f[2], f[4], addend))
    return out


def relocations(path, section):
    """offset -> target symbol of the RELA entries of a section; a target given
    as section + addend is named by the symbol defined there."""
    sections = {m.group(2): int(m.group(1)) for m in re.finditer(
        r"\[\s*(\d+)\] (\S+)", run("readelf", "-S", "-W", path).stdout)}
    syms = symbols(path)
    relocs = {}
    for offset, _, target, addend in raw_relocations(path, section):
        if target in sections:
            names = [n for n in syms.get((sections[target], addend), []) if n != target]
            target = names[0] if names else f"{target}+{addend}"
        relocs[offset] = target
    return relocs


TEXT_SECTIONS = (".text", ".init.text", ".exit.text")


def instructions(path):
    """section -> [(offset, mnemonic text, relocation symbol or None)] from objdump."""
    out, section = {}, None
    for line in run("objdump", "-d", "-r", "-w", "--no-show-raw-insn", path).stdout.splitlines():
        m = re.match(r"Disassembly of section (\S+):", line)
        if m:
            section = m.group(1)
            out[section] = []
            continue
        m = re.match(r"\s+([0-9a-f]+):\t([^\t]*)(?:\t[0-9a-f]+: R_X86_64_\w+\t(\S+))?$", line)
        if m and section:
            sym = re.split(r"[-+]0x", m.group(3))[0] if m.group(3) else None
            out[section].append((int(m.group(1), 16), m.group(2).strip(), sym))
    return out


def cfi_rows(path):
    """section -> [(start, end, rows, initial rows)] from readelf, each row
    (loc, cfa register, cfa offset, rbp offset or None); addresses are offsets
    in the section."""
    starts = {off - 8: (sym, addend) for off, _, sym, addend in raw_relocations(path, ".debug_frame")}
    out, rows, columns, cie = {}, None, [], []
    for line in run("readelf", "--debug-dump=frames-interp", path).stdout.splitlines():
        m = re.match(r"([0-9a-f]{8}) \S+ \S+ FDE cie=\S+ pc=([0-9a-f]+)\.\.([0-9a-f]+)", line)
        if m:
            section, start = starts[int(m.group(1), 16)]
            assert int(m.group(2), 16) == start, line
            rows = []
            out.setdefault(section, []).append((start, int(m.group(3), 16), rows, cie))
            continue
        if re.match(r"[0-9a-f]{8} .* CIE", line):
            rows = cie = []  # the initial rules, for functions that never change them
            continue
        f = line.split()
        if rows is not None and f and f[0] == "LOC":
            columns = f
            continue
        if rows is not None and f and len(f) == len(columns) and re.fullmatch(r"[0-9a-f]{16}", f[0]):
            cfa = re.fullmatch(r"(rsp|rbp)\+(\d+)", f[1])
            rbp = f[columns.index("rbp")] if "rbp" in columns else "u"
            rows.append((int(f[0], 16), cfa.group(1) if cfa else f[1],
                         int(cfa.group(2)) if cfa else None,
                         int(rbp[1:]) if rbp.startswith("c") else None))
    return out


def orc_table(path):
    """section -> sorted [(offset, rule)] of the unwinder tables, where rule is
    (cfa register, cfa offset, rbp offset or None) or None for no rule."""
    ips = raw_relocations(path, ".orc_unwind_ip")
    data = section_bytes(path, ".orc_unwind")
    assert len(data) == 6 * len(ips)
    out = {}
    for i, (offset, rtype, sym, addend) in enumerate(ips):
        assert offset == 4 * i and rtype == "R_X86_64_PC32" and sym in TEXT_SECTIONS, (offset, sym)
        sp_offset, bp_offset, info = struct.unpack_from("<hhH", data, 6 * i)
        sp_reg, bp_reg, kind = info & 0xf, (info >> 4) & 0xf, (info >> 8) & 0x7
        if kind == 0:
            rule = None
        else:
            assert kind == 2 and sp_reg in (4, 5) and bp_reg in (0, 1), hex(info)
            rule = ({5: "rsp", 4: "rbp"}[sp_reg], sp_offset, bp_offset if bp_reg == 1 else None)
        out.setdefault(sym, []).append((addend, rule))
    return out


def btf_function_names(split, base):
    """Names of the FUNC records of split type data over a base."""
    def parse(data):
        magic, _, _, hlen, toff, tlen, soff, slen = struct.unpack_from("<HBBIIIII", data)
        assert magic == 0xeb9f
        return data[hlen + toff:hlen + toff + tlen], data[hlen + soff:hlen + soff + slen]
    _, base_strings = parse(base)
    types, strings = parse(split)
    extra = {1: 4, 3: 12, 4: 12, 5: 12, 6: 8, 13: 8, 14: 4, 15: 12, 17: 4, 19: 12}
    per_member = {4, 5, 6, 13, 15, 19}
    names, pos = [], 0
    while pos < len(types):
        name_off, info, _ = struct.unpack_from("<III", types, pos)
        kind, vlen = (info >> 24) & 0x1f, info & 0xffff
        pos += 12 + extra.get(kind, 0) * (vlen if kind in per_member else 1 if kind in extra else 0)
        if kind == 12:
            rel = name_off - len(base_strings)
            names.append(strings[rel:strings.index(b"\0", rel)].decode())
    return names


class BuiltModules(unittest.TestCase):
    def test_modinfo_strings_exact_and_in_order(self):
        for name, entries in MODINFO.items():
            with self.subTest(module=name):
                raw = section_bytes(ko(name), ".modinfo")
                want = b"".join(f"{k}={v}".encode() + b"\0" for k, v in entries)
                self.assertEqual(raw, want)
                shown = run("modinfo", ko(name)).stdout
                for key, value in entries:
                    if key == "parmtype":
                        continue  # modinfo shows it within the "parm" line
                    if key == "parm":
                        value += " (int)"
                    self.assertIn(f"\n{key}:".ljust(17) + f"{value}\n", shown,
                                  f"modinfo {key} of {name}")
                self.assertTrue(run("modinfo", "-F", "vermagic", ko(name)).stdout.endswith(" \n"))

    def test_versions_list_records_in_order_with_export_checksums(self):
        exports = export_checksums()
        decls = dict(l.split("\t", 1) for l in run(MODMETA, "declarations").stdout.splitlines())
        self.assertEqual(set(decls), set(exports))
        for name, symbols in VERSIONS.items():
            with self.subTest(module=name):
                dump = run("modprobe", "--dump-modversions", ko(name)).stdout.splitlines()
                records = [(int(c, 16), s) for c, s in (l.split("\t") for l in dump)]
                self.assertEqual([s for _, s in records], symbols)
                for crc, sym in records:
                    self.assertEqual(crc, exports[sym], sym)
                    self.assertEqual(crc, zlib.crc32(decls[sym].encode()), sym)

    def test_elf_sections_and_undefined_symbols(self):
        for name in MODINFO:
            with self.subTest(module=name):
                header = run("readelf", "-h", ko(name)).stdout
                self.assertRegex(header, r"Type:\s+REL ")
                self.assertRegex(header, r"Machine:\s+Advanced Micro Devices X86-64")
                sections = run("readelf", "-S", "-W", ko(name)).stdout
                for s in SECTIONS[name]:
                    self.assertRegex(sections, r"\] " + re.escape(s) + r" ", s)
                syms = run("readelf", "-s", "-W", ko(name)).stdout.splitlines()
                undefined = {f[7] for f in (l.split() for l in syms)
                             if len(f) >= 8 and f[6] == "UND" and f[7]}
                self.assertEqual(undefined, set(VERSIONS[name]) - {"module_layout"})
                notes = run("readelf", "-n", ko(name)).stdout
                self.assertIn("x86 feature: IBT", notes)
                self.assertRegex(notes, r"Movra\s+0x00000001\s+\S+\s+description data: 00 \n")
                self.assertRegex(notes, r"Movra\s+0x00000004\s+\S+\s+description data: 00 00 00 00")

    def test_module_record(self):
        for name, init_exit in (("dummy", True), ("raisecheck", False)):
            with self.subTest(module=name):
                rec = section_bytes(ko(name), ".gnu.linkonce.this_module")
                self.assertEqual(len(rec), 256)
                field = rec[24:24 + 56]
                self.assertEqual(field, name.encode().ljust(56, b"\0"))
                self.assertEqual(rec[:24] + rec[80:], bytes(256 - 56), "all else zero")
                want = {112: "init_module", 200: "cleanup_module"} if init_exit else {}
                self.assertEqual(relocations(ko(name), ".gnu.linkonce.this_module"), want)
        syms = run("readelf", "-s", "-W", ko("dummy")).stdout
        sections = {int(m.group(1)): m.group(2) for m in re.finditer(
            r"\[\s*(\d+)\] (\S+)", run("readelf", "-S", "-W", ko("dummy")).stdout)}
        for sym, section in (("init_module", ".init.text"), ("cleanup_module", ".exit.text"),
                             ("dummy_init_module", ".init.text"), ("dummy_xmit", ".text"),
                             ("dummy_setup", ".text"), ("dummy_netdev_ops", ".rodata"),
                             ("dummy_ethtool_ops", ".rodata"),
                             ("dummy_link_ops", ".data..read_mostly"),
                             ("__param_numdummies", "__param"),
                             ("__this_module", ".gnu.linkonce.this_module")):
            m = re.search(r"\s(\d+) " + re.escape(sym) + r"$", syms, re.M)
            self.assertIsNotNone(m, sym)
            self.assertEqual(sections[int(m.group(1))], section, sym)
        self.assertEqual(set(relocations(ko("dummy"), ".init.data").values()), {"dummy_init_module"})
        self.assertEqual(set(relocations(ko("dummy"), ".exit.data").values()),
                         {"dummy_cleanup_module"})

    def test_parameter_record_and_suite_list(self):
        param = relocations(ko("dummy"), "__param")
        self.assertEqual(param.get(8), "__this_module")
        self.assertEqual(param.get(16), "param_ops_int")
        self.assertEqual(param.get(32), "numdummies")
        raw = section_bytes(ko("dummy"), "__param")
        self.assertEqual(len(raw), 40)
        self.assertEqual(raw[24:28], bytes([0, 0, 0xff, 0]), "perm 0, level -1, flags 0")
        self.assertEqual(relocations(ko("raisecheck"), ".kunit_test_suites"),
                         {0: "int_pow_test_suite"})

    def test_post_processor_refuses_an_import_list_that_differs(self):
        listed = VERSIONS["dummy"]
        cases = [
            ("a used symbol missing", [s for s in listed if s != "consume_skb"],
             "undefined symbol consume_skb is not in the import list"),
            ("an unused symbol listed", ["int_pow"] + listed,
             "imported symbol int_pow is not used by the module"),
            ("module_layout missing", listed[:-1], "must end with module_layout"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for what, imports, message in cases:
                with self.subTest(case=what):
                    path = os.path.join(tmp, "imports")
                    with open(path, "w") as f:
                        f.write("\n".join(imports) + "\n")
                    res = run(MODMETA, "generate", "--name", "dummy", "--object",
                              os.path.join(MODULE_DIR, "dummy.prelink.o"), "--imports", path,
                              "--srcversion", "B4CD341B4ED84418ADB52E6", "--output",
                              os.path.join(tmp, "out.cpp"), check=False)
                    self.assertEqual(res.returncode, 1)
                    self.assertIn(message, res.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "out.cpp")))

    def test_code_tables_are_relocations_into_text_that_match_the_code(self):
        for name in MODINFO:
            with self.subTest(module=name):
                code = instructions(ko(name))
                calls, returns, fentry, static = set(), set(), set(), set()
                for section in TEXT_SECTIONS:
                    for off, insn, sym in code.get(section, []):
                        if insn.startswith("call") and sym:
                            calls.add((section, off))
                            if sym == "__fentry__":
                                fentry.add((section, off))
                            if sym.startswith("__SCT__"):
                                static.add((section, off))
                        if re.match(r"j[a-z]+\s", insn) and sym == "__x86_return_thunk":
                            returns.add((section, off))
                tables = {}
                for table in CODE_TABLES:
                    relocs = raw_relocations(ko(name), table)
                    width = 8 if table in ("__mcount_loc", "__patchable_function_entries") else 4
                    kind = "R_X86_64_64" if width == 8 else "R_X86_64_PC32"
                    self.assertEqual([r[0] for r in relocs], [width * i for i in range(len(relocs))])
                    self.assertEqual(len(section_bytes(ko(name), table)), width * len(relocs))
                    for _, rtype, sym, _ in relocs:
                        self.assertEqual(rtype, kind, table)
                        self.assertIn(sym, TEXT_SECTIONS, table)
                    tables[table] = {(sym, addend) for _, _, sym, addend in relocs}
                self.assertEqual(tables["__mcount_loc"], fentry)
                self.assertEqual(tables[".call_sites"], calls)
                self.assertEqual(tables[".return_sites"], returns)
                self.assertTrue(returns)
                # Padding: the 16 bytes in front of every traced function.
                funcs = {(s, a - 16) for s, a in fentry}
                self.assertEqual(tables["__patchable_function_entries"],
                                 {(s, a - 4) for s, a in funcs}, "entry = endbr64 + trace call")
                if name == "dummy":
                    relocs = raw_relocations(ko(name), ".static_call_sites")
                    self.assertEqual({(r[2], r[3]) for r in relocs[0::2]}, static)
                    self.assertEqual({(r[1], r[2], r[3]) for r in relocs[1::2]},
                                     {("R_X86_64_PC32", "__SCT__cond_resched", 2)})
                self.assertEqual(len(section_bytes(ko(name), ".orc_header")), 20)
                self.assertEqual(section_bytes(ko(name), ".codetag.alloc_tags"), b"")

    def test_unwinder_entry_of_every_instruction_agrees_with_the_call_frame_information(self):
        for name in MODINFO:
            with self.subTest(module=name):
                code, cfi, orc = instructions(ko(name)), cfi_rows(ko(name)), orc_table(ko(name))
                checked = 0
                for section in TEXT_SECTIONS:
                    if section not in code:
                        continue
                    entries = orc[section]
                    self.assertEqual([e[0] for e in entries], sorted({e[0] for e in entries}))
                    for off, insn, _ in code[section]:
                        want = None
                        for start, end, rows, initial in cfi.get(section, []):
                            if start <= off < end:
                                loc_rows = [r for r in rows if r[0] <= off] or initial
                                _, reg, cfa_off, rbp = loc_rows[-1]
                                want = (reg, cfa_off, rbp)
                        have = [rule for at, rule in entries if at <= off]
                        self.assertTrue(have, f"{section}+{off:#x}: no entry")
                        self.assertEqual(have[-1], want, f"{section}+{off:#x} {insn}")
                        checked += 1
                self.assertGreater(checked, 50)

    def test_type_data_is_split_over_the_kernel_base(self):
        base_path = os.path.join(MODULE_DIR, "kernel.btf")
        with open(base_path, "rb") as f:
            base = f.read()
        shown = run("pahole", "--btf_base", base_path, "-F", "btf", ko("raisecheck")).stdout
        for record in ("test_case_params", "kunit_binary_assert", "kunit_binary_assert_text",
                       "kunit_loc", "kunit_case", "kunit_suite", "kunit"):
            self.assertRegex(shown, r"\nstruct " + record + r" \{", record)
        self.assertRegex(shown, r"struct test_case_params \{\n\s+u64\s+base;.*\n\s+unsigned int\s+exponent;")
        want = {"dummy": {"dummy_init_module", "dummy_cleanup_module", "dummy_setup", "dummy_validate",
                          "dummy_dev_init", "dummy_xmit", "set_multicast_list", "dummy_get_stats64",
                          "dummy_change_carrier"},
                "raisecheck": {"int_pow_test", "int_pow_gen_params"}}
        for name, functions in want.items():
            with self.subTest(module=name):
                split = file_section(ko(name), ".BTF")
                self.assertLessEqual(functions, set(btf_function_names(split, base)))
        # The kernel's own types live in the base only.
        dummy_types = run("pahole", "--btf_base", base_path, "-F", "btf", ko("dummy")).stdout
        self.assertEqual(dummy_types.count("struct net_device {"), 1)
        self.assertNotIn(b"net_device\0", file_section(ko("dummy"), ".BTF"))

    def test_depmod_resolves_every_import_and_the_alias(self):
        with tempfile.TemporaryDirectory() as base:
            top = os.path.join(base, "lib", "modules", RELEASE)
            moddir = os.path.join(top, "kernel")
            os.makedirs(moddir)
            for f in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
                open(os.path.join(top, f), "w").close()
            for name in MODINFO:
                shutil.copy(ko(name), moddir)
            symbol_map = os.path.join(base, "symbol-map")
            with open(symbol_map, "w") as f:
                f.write(run(MODMETA, "symbol-map").stdout)
            res = run("depmod", "-b", base, "-e", "-F", symbol_map, RELEASE)
            self.assertEqual((res.returncode, res.stderr), (0, ""))
            with open(os.path.join(top, "modules.alias")) as f:
                self.assertIn("alias rtnl-link-dummy dummy", f.read())
            with open(os.path.join(top, "modules.dep")) as f:
                self.assertEqual(sorted(f.read().splitlines()),
                                 ["kernel/dummy.ko:", "kernel/raisecheck.ko:"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
