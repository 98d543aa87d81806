#!/usr/bin/python3
"""rados-grace's command line against a real cluster (CEPH_CONF names it).

What the tool wrote is read back with the rados CLI; `rados watch` counts
the notifications. With --cephx the cluster requires cephx and the test
checks that a wrong key is refused.

    grace_cli_test.py [--cephx] RADOS_GRACE
"""
import os
import re
import subprocess
import sys
import time

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg, file=sys.stderr)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)


def rados(*args, pool=None, ns=None):
    argv = ["rados"]
    if pool:
        argv += ["-p", pool]
    if ns:
        argv += ["-N", ns]
    return run(argv + list(args))


def stored_data(pool, oid, ns=None):
    """The object's data bytes as the rados CLI reads them, or None."""
    r = subprocess.run(["rados", "-p", pool] + (["-N", ns] if ns else []) + ["get", oid, "-"],
                       capture_output=True, timeout=60)
    return r.stdout if r.returncode == 0 else None


def stored_members(pool, oid, ns=None):
    """{key: value bytes} from `rados listomapvals`."""
    r = rados("listomapvals", oid, pool=pool, ns=ns)
    if r.returncode != 0:
        return None
    members = {}
    key = None
    for line in r.stdout.splitlines():
        m = re.match(r"^value \((\d+) bytes\) :$", line)
        if m:
            members[key] = b""
            continue
        m = re.match(r"^[0-9a-f]{8}  ((?:[0-9a-f]{2} ?)+)", line)
        if m and key is not None:
            members[key] += bytes.fromhex(m.group(1).replace(" ", ""))
            continue
        if line and not line.startswith("0000") and not line.startswith("value"):
            key = line
    return members


def epochs(cur, rec):
    return cur.to_bytes(8, "little") + rec.to_bytes(8, "little")


class grace_tool:
    def __init__(self, path):
        self.path = path
        self.usage = ("Usage:\n%s [ --userid ceph_user ] [ --cephconf /path/to/ceph.conf ] "
                      "[ --ns namespace ] [ --oid obj_id ] [ --pool pool_id ] "
                      "dump|add|start|join|lift|remove|enforce|noenforce|member "
                      "[ nodeid ... ]\n") % path

    def __call__(self, *args):
        return run([self.path] + list(args))

    def expect(self, what, args, stdout="", stderr="", status=0):
        r = self(*args)
        got = (r.stdout, r.stderr, r.returncode)
        want = (stdout, stderr, status)
        if got != want:
            fail("%s: rados-grace %s\n  got  %r\n  want %r" % (what, " ".join(args), got, want))
        return r


RULE = "=" * 54 + "\n"


def check_state(what, pool, oid, data, members, ns=None):
    got = (stored_data(pool, oid, ns), stored_members(pool, oid, ns))
    if got != (data, members):
        fail("%s: stored %r, wanted %r" % (what, got, (data, members)))


def command_line_cases(tool):
    usage = tool.usage
    prog = tool.path
    # Set-up runs before the node ids are looked at: "add" alone still
    # creates the pool but not the grace object.
    if "nfs-hollmar" in rados("lspools").stdout.split():
        fail("pool nfs-hollmar exists before the first run")
    tool.expect("add without node ids", ["add"], "",
                "Need at least one nodeid.\nFailure: -22\n", 1)
    if "nfs-hollmar" not in rados("lspools").stdout.split():
        fail("add without node ids did not create the pool")
    if stored_data("nfs-hollmar", "grace") is not None:
        fail("add without node ids created the grace object")

    tool.expect("dump of a missing object", [], "", "Failure: -2\n", 1)
    tool.expect("first add", ["add", "a", "b"])
    check_state("after add a b", "nfs-hollmar", "grace", epochs(1, 0),
                {"a": b"\x02", "b": b"\x02"})
    tool.expect("no arguments", [], "cur=1 rec=0\n" + RULE + "a\t E\nb\t E\n")

    table = [
        # what, args, stdout, stderr, status
        ("unrecognised short option", ["-x"], "", prog + ": invalid option -- 'x'\n" + usage, 1),
        ("missing short argument", ["dump", "-p"], "",
         prog + ": option requires an argument -- 'p'\n" + usage, 1),
        ("missing long argument", ["--pool"], "",
         prog + ": option '--pool' requires an argument\n" + usage, 1),
        ("unrecognised long option", ["--bogus", "dump"], "",
         prog + ": unrecognized option '--bogus'\n" + usage, 1),
        ("unknown word alone", ["frob"], "", "Need at least one nodeid.\nFailure: -22\n", 1),
        ("unknown word with a node", ["frob", "a"], "", usage + "Failure: -22\n", 1),
        ("capital Dump alone", ["Dump"], "", "Need at least one nodeid.\nFailure: -22\n", 1),
        ("capital Dump with a node", ["Dump", "a"], "", usage + "Failure: -22\n", 1),
        ("dump ignores node ids", ["dump", "x", "y"], "cur=1 rec=0\n" + RULE + "a\t E\nb\t E\n",
         "", 0),
        ("member of all", ["member", "a", "b"], "", "", 0),
        ("member, b missing", ["member", "a", "zz"], "", "Failure: -2\n", 1),
        ("options after the word, last wins", ["member", "-o", "nothing", "a", "--oid=grace"],
         "", "", 0),
        ("-- ends the options", ["member", "--", "-o"], "", "Failure: -2\n", 1),
        ("lift of a non-member", ["lift", "zz"], "", "Failure: -126\n", 1),
        ("enforce of a non-member", ["enforce", "a", "zz"], "", "Failure: -126\n", 1),
        ("start of a non-member", ["start", "zz"], "", "Failure: -126\n", 1),
        ("missing pool", ["-p", "no-such-pool"], "",
         "rados_ioctx_create: -2\nCan't connect to cluster: -2\n", 1),
        ("unreadable configuration", ["--cephconf", "/nonexistent/ceph.conf", "dump"], "",
         "rados_conf_read_file: -2\nCan't connect to cluster: -2\n", 1),
        ("explicit configuration and user", ["-c", os.environ["CEPH_CONF"], "-u", "admin",
                                             "member", "a"], "", "", 0),
        ("member, the same id twice", ["member", "a", "b", "a"], "", "", 0),
        ("enforce, the same id twice", ["enforce", "b", "b"], "", "", 0),
        ("add of an empty nodeid", ["-o", "emptyid", "add", "a", ""], "",
         "Nodeid 2 is empty.\nFailure: -22\n", 1),
        ("member of an empty nodeid", ["member", ""], "", "Nodeid 1 is empty.\nFailure: -22\n", 1),
        ("lift of an empty nodeid", ["lift", "a", "b", ""], "",
         "Nodeid 3 is empty.\nFailure: -22\n", 1),
        ("unknown word with an empty nodeid", ["frob", ""], "", usage + "Failure: -22\n", 1),
        ("dump ignores an empty nodeid", ["dump", ""], "cur=1 rec=0\n" + RULE + "a\t E\nb\t E\n",
         "", 0),
        ("add on an existing object", ["add", "c"], "", "", 0),
        ("add with one id already a member", ["add", "d", "a"], "", "", 0),
    ]
    for what, args, out, err, status in table:
        tool.expect(what, args, out, err, status)
    check_state("after the table", "nfs-hollmar", "grace", epochs(1, 0),
                {"a": b"\x02", "b": b"\x02", "c": b"\x02"})
    if stored_data("nfs-hollmar", "emptyid") is not None:
        fail("add of an empty nodeid created the object")
    output_failure_cases(tool)

    # Grace period cycle, read back with the rados CLI after each step.
    cycle = [
        (["start", "a"], epochs(2, 1), {"a": b"\x03", "b": b"\x02", "c": b"\x02"}),
        (["join", "b"], epochs(2, 1), {"a": b"\x03", "b": b"\x03", "c": b"\x02"}),
        (["noenforce", "c"], epochs(2, 1), {"a": b"\x03", "b": b"\x03", "c": b"\x00"}),
        (["lift", "a", "b"], epochs(2, 1), {"a": b"\x03", "b": b"\x03", "c": b"\x00"}),
        (["enforce", "c"], epochs(2, 1), {"a": b"\x03", "b": b"\x03", "c": b"\x02"}),
        (["lift", "a"], epochs(2, 1), {"a": b"\x02", "b": b"\x03", "c": b"\x02"}),
        (["remove", "b"], epochs(2, 0), {"a": b"\x02", "c": b"\x02"}),
        (["join", "a"], epochs(2, 0), {"a": b"\x02", "c": b"\x02"}),
    ]
    for args, data, members in cycle:
        tool.expect("cycle step", args)
        check_state("after " + " ".join(args), "nfs-hollmar", "grace", data, members)
    tool.expect("dump after the cycle", ["dump"], "cur=2 rec=0\n" + RULE + "a\t E\nc\t E\n")

    # Other pool, namespace and object: the pool is created for "add".
    tool.expect("add in a new pool and namespace",
                ["--pool", "grace-other", "--ns", "space", "--oid", "db", "add", "x"])
    if "grace-other" not in rados("lspools").stdout.split():
        fail("add did not create pool grace-other")
    check_state("object in a namespace", "grace-other", "db", epochs(1, 0), {"x": b"\x02"}, ns="space")
    st = rados("stat", "db", pool="grace-other", ns="space")
    if st.returncode != 0 or not st.stdout.rstrip().endswith("size 16"):
        fail("rados stat of the new object: %r" % st.stdout)
    if stored_data("grace-other", "db") is not None:
        fail("the object was written outside its namespace")

    # Data of any length but 16 is refused and nothing is printed.
    for size in (8, 15, 17):
        oid = "bad%d" % size
        subprocess.run(["rados", "-p", "nfs-hollmar", "put", oid, "-"], input=b"\x01" * size,
                       check=True, timeout=60)
        tool.expect("dump of %d bytes" % size, ["-o", oid], "", "Failure: -131\n", 1)
        tool.expect("join of %d bytes" % size, ["-o", oid, "start", "a"], "", "Failure: -131\n", 1)
        if stored_data("nfs-hollmar", oid) != b"\x01" * size:
            fail("object of %d bytes changed" % size)


def output_failure_cases(tool):
    """Output that cannot be written fails the run, with one line on
    standard error where that still works."""
    many = ["m%03d" % i for i in range(600)]  # a listing larger than a stdio buffer
    tool.expect("add of many", ["-o", "big", "add"] + many)
    cases = [
        # what, args, stdout to /dev/full, stderr to /dev/full, stderr, status
        ("dump", [], True, False, "Can't write standard output: -28\n", 1),
        ("dump of a long listing", ["-o", "big"], True, False,
         "Can't write standard output: -28\n", 1),
        ("dump, both streams full", [], True, True, None, 1),
        ("a failure, standard error full", ["member", "zz"], False, True, None, 1),
        ("nothing to write", ["member", "a"], True, False, "", 0),
        ("nothing to write, both streams full", ["member", "a"], True, True, None, 0),
    ]
    for what, args, out_full, err_full, err, status in cases:
        with open("/dev/full", "w") as full:
            r = subprocess.run([tool.path] + args, stdout=full if out_full else subprocess.PIPE,
                               stderr=full if err_full else subprocess.PIPE, text=True, timeout=60)
        if r.returncode != status or (err is not None and r.stderr != err):
            fail("%s: rados-grace %s with a full output: status %d, stderr %r" %
                 (what, " ".join(args), r.returncode, r.stderr))


class watcher:
    """`rados watch` on one object; counts the notifications it prints."""

    def __init__(self, pool, oid):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "rados", "-p", pool, "watch", oid],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.text = ""
        self.wait_for(lambda: "press enter" in self.text.lower(), 10)

    def poll(self):
        try:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            chunk = b""
        self.text += chunk.decode(errors="replace")

    def count(self):
        self.poll()
        return self.text.count("NOTIFY")

    def wait_for(self, cond, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.poll()
            if cond():
                return True
            time.sleep(0.02)
        return False

    def close(self):
        self.proc.stdin.write(b"\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def notification_cases(tool):
    pool, oid = "grace-watch", "db"
    tool.expect("create for watching", ["-p", pool, "-o", oid, "add", "a"])
    w = watcher(pool, oid)
    steps = [
        # args, notifications expected from this run
        (["add", "a"], 0),       # creation refused (-17), a already a member
        (["add", "b"], 1),       # creation refused, b added
        (["start", "a"], 1),
        (["join", "b"], 1),
        (["lift", "zz"], 0),     # -126
        (["lift", "a"], 1),
        (["lift", "a"], 0),      # a no longer needs grace: nothing to write
        (["member", "a", "b"], 0),
        (["dump"], 0),
        (["noenforce", "b"], 1),
        (["enforce", "b"], 1),
        (["lift", "b"], 1),      # ends the grace period
        (["join", "a"], 0),      # no grace period: nothing written
    ]
    expected = 0
    for args, n in steps:
        tool(*(["-p", pool, "-o", oid] + args))
        expected += n
        w.wait_for(lambda: w.count() >= expected, 5)
        if w.count() != expected:
            fail("after %s: %d notifications, wanted %d" % (" ".join(args), w.count(), expected))
            expected = w.count()
    time.sleep(0.3)
    if w.count() != expected:
        fail("late notifications: %d, wanted %d" % (w.count(), expected))
    w.close()


def cephx_cases(tool):
    conf = os.environ["CEPH_CONF"]
    cluster_dir = os.environ["GRACE_CLUSTER_DIR"]
    tool.expect("cephx: add with the right key", ["-u", "admin", "add", "a"])
    tool.expect("cephx: dump", ["dump"], "cur=1 rec=0\n" + RULE + "a\t E\n")
    wrong_keyring = os.path.join(cluster_dir, "wrong.keyring")
    subprocess.run(["ceph-authtool", "--create-keyring", wrong_keyring, "--gen-key", "-n",
                    "client.admin"], check=True, capture_output=True)
    wrong_conf = os.path.join(cluster_dir, "wrong.conf")
    with open(conf) as f, open(wrong_conf, "w") as g:
        g.write(re.sub(r"(?m)^keyring = .*$", "keyring = " + wrong_keyring, f.read()))
    r = tool("-c", wrong_conf, "add", "b")
    m = re.fullmatch(r"rados_connect: (-\d+)\nCan't connect to cluster: (-\d+)\n", r.stderr)
    if not (r.returncode == 1 and r.stdout == "" and m and m.group(1) == m.group(2)
            and int(m.group(1)) in (-1, -13)):
        fail("cephx: wrong key not refused as expected: %r" % ((r.stdout, r.stderr, r.returncode),))
    check_state("cephx: nothing added with the wrong key", "nfs-hollmar", "grace", epochs(1, 0),
                {"a": b"\x02"})


def main():
    args = sys.argv[1:]
    cephx = args[:1] == ["--cephx"]
    if cephx:
        args = args[1:]
    tool = grace_tool(args[0])
    if cephx:
        cephx_cases(tool)
    else:
        command_line_cases(tool)
        notification_cases(tool)
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
