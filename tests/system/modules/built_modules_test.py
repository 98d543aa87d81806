#!/usr/bin/env python3
"""Outside checks of the built modules with independent tools: modinfo,
modprobe --dump-modversions, readelf, depmod, and zlib's CRC-32."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

MODULE_DIR = os.environ["MODULE_DIR"]
MODPOST = os.environ["MODPOST"]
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

COMMON_SECTIONS = [".text", ".modinfo", "__versions", ".gnu.linkonce.this_module",
                   ".note.gnu.property", ".note.gnu.build-id", ".note.Movra", ".symtab"]
SECTIONS = {
    "dummy": COMMON_SECTIONS + [".init.text", ".exit.text", ".init.data", ".exit.data",
                                "__param", ".rodata", ".data..read_mostly"],
    "raisecheck": COMMON_SECTIONS + [".kunit_test_suites", ".rodata"],
}


def run(*cmd, check=True):
    return subprocess.run(cmd, capture_output=True, text=True, check=check)


def ko(name):
    return os.path.join(MODULE_DIR, name + ".ko")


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
    for line in run(MODPOST, "symbol-map").stdout.splitlines():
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


def relocations(path, section):
    """offset -> target symbol of the RELA entries of a section; a target given
    as section + addend is named by the symbol defined there."""
    sections = {m.group(2): int(m.group(1)) for m in re.finditer(
        r"\[\s*(\d+)\] (\S+)", run("readelf", "-S", "-W", path).stdout)}
    syms = symbols(path)
    out = run("readelf", "-r", "-W", path).stdout
    relocs, current = {}, None
    for line in out.splitlines():
        m = re.match(r"Relocation section '\.rela(.*)'", line)
        if m:
            current = m.group(1)
            continue
        f = line.split()
        if current == section and len(f) >= 7 and re.fullmatch(r"[0-9a-f]{16}", f[0]):
            target, addend = f[4], int(f[6], 16) if f[5] == "+" else -int(f[6], 16)
            if target in sections:
                names = [n for n in syms.get((sections[target], addend), []) if n != target]
                target = names[0] if names else f"{target}+{addend}"
            relocs[int(f[0], 16)] = target
    return relocs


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
        decls = dict(l.split("\t", 1) for l in run(MODPOST, "declarations").stdout.splitlines())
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
                    res = run(MODPOST, "generate", "--name", "dummy", "--object",
                              os.path.join(MODULE_DIR, "dummy.prelink.o"), "--imports", path,
                              "--srcversion", "B4CD341B4ED84418ADB52E6", "--output",
                              os.path.join(tmp, "out.cpp"), check=False)
                    self.assertEqual(res.returncode, 1)
                    self.assertIn(message, res.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "out.cpp")))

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
                f.write(run(MODPOST, "symbol-map").stdout)
            res = run("depmod", "-b", base, "-e", "-F", symbol_map, RELEASE)
            self.assertEqual((res.returncode, res.stderr), (0, ""))
            with open(os.path.join(top, "modules.alias")) as f:
                self.assertIn("alias rtnl-link-dummy dummy", f.read())
            with open(os.path.join(top, "modules.dep")) as f:
                self.assertEqual(sorted(f.read().splitlines()),
                                 ["kernel/dummy.ko:", "kernel/raisecheck.ko:"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
