#!/usr/bin/python3
"""rados-grace while the cluster's only OSD is down (CEPH_CONF names the
cluster, GRACE_CLUSTER_DIR its directory). The tool runs with a short client
operation timeout; the OSD is stopped by its PID in the middle of a run of
commands and started again. Every command run while it is down must fail
with status 1 and one line on standard error and change nothing; after the
restart the object must hold exactly what the commands that succeeded imply.

    grace_outage_test.py RADOS_GRACE
"""
import os
import subprocess
import sys
import time

POOL = "grace-outage"
OP_TIMEOUT = 1
RULE = "=" * 54 + "\n"

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg, file=sys.stderr)


def main():
    tool = sys.argv[1]
    cluster_dir = os.environ["GRACE_CLUSTER_DIR"]
    base_conf = os.environ["CEPH_CONF"]
    conf = os.path.join(cluster_dir, "client-timeout.conf")
    with open(base_conf) as src, open(conf, "w") as dst:
        dst.write(src.read())
        dst.write("\n[client]\nrados osd op timeout = %d\nrados mon op timeout = %d\n"
                  % (OP_TIMEOUT, OP_TIMEOUT))
    env = dict(os.environ, CEPH_CONF=conf)

    def grace(*args):
        return subprocess.run([tool, "-p", POOL] + list(args), capture_output=True, text=True,
                              env=env, timeout=60)

    def expect_ok(*args):
        r = grace(*args)
        if r.returncode != 0 or r.stderr:
            fail("%s: status %d, stderr %r" % (" ".join(args), r.returncode, r.stderr))
        return r

    def dump_text():
        r = expect_ok("dump")
        return r.stdout

    # Before the outage: a grace period in force, b neither needing it nor
    # enforcing it.
    for cmd in (["add", "a", "b", "c"], ["start", "a"], ["join", "c"], ["noenforce", "b"]):
        expect_ok(*cmd)
    before = "cur=2 rec=1\n" + RULE + "a\tNE\nb\t  \nc\tNE\n"
    got = dump_text()
    if got != before:
        fail("before the outage: got %r, wanted %r" % (got, before))

    pid_file = os.path.join(cluster_dir, "osd.0.pid")
    with open(pid_file) as f:
        pid = int(f.read())
    os.kill(pid, 15)
    for _ in range(200):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        raise SystemExit("the OSD did not stop")

    # Each of these would change the object; none may.
    down = [["dump"], ["add", "d"], ["start", "b"], ["join", "b"], ["enforce", "b"],
            ["noenforce", "a"], ["lift", "a", "c"], ["remove", "c"], ["member", "a"]]
    for cmd in down:
        t0 = time.monotonic()
        r = grace(*cmd)
        took = time.monotonic() - t0
        lines = r.stderr.splitlines()
        if r.returncode != 1 or len(lines) != 1 or r.stdout:
            fail("%s with the OSD down: status %d, stdout %r, stderr %r"
                 % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
        elif not (lines[0].startswith("Failure: -") or lines[0].startswith("Can't create grace db: -")):
            fail("%s with the OSD down: stderr %r" % (" ".join(cmd), r.stderr))
        print("%s with the OSD down: status %d, %r in %.1f s"
              % (" ".join(cmd), r.returncode, r.stderr, took))
        if took > OP_TIMEOUT + 20:
            fail("%s with the OSD down took %.1f s" % (" ".join(cmd), took))

    subprocess.run(["ceph-osd", "-c", base_conf, "-i", "0"], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(60):
        r = grace("dump")
        if r.returncode == 0:
            break
    else:
        raise SystemExit("the OSD did not come back")
    if r.stdout != before:
        fail("after the restart: got %r, wanted %r (a failed command changed it)"
             % (r.stdout, before))

    # The run goes on: b enforces again, every lift ends the grace period.
    for cmd in (["enforce", "b"], ["lift", "a", "c"], ["remove", "b"], ["add", "d"]):
        expect_ok(*cmd)
    after = "cur=2 rec=0\n" + RULE + "a\t E\nc\t E\nd\t E\n"
    got = dump_text()
    if got != after:
        fail("at the end: got %r, wanted %r" % (got, after))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
