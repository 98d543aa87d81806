#!/usr/bin/python3
"""Several processes change the same grace object at once (CEPH_CONF names
the cluster). Each worker owns one node; all workers are released together
for every phase, so their writes collide on the version assertion. Every
worker also adds and removes a node of its own at once, and so do as many
rados-grace processes started together. Every
call must succeed (each -34 retried) and the object after each phase must be
what the phase implies: no change lost, and exactly one of the concurrent
starts begins a grace period and exactly one of the lifts ends it.

    grace_concurrency_test.py GRACE_WORKER RADOS_GRACE
"""
import subprocess
import sys

WORKERS = 8
MIN_ROUNDS = 5
MAX_ROUNDS = 60
POOL = "grace-concurrency"
OID = "grace"


def start_workers(worker):
    procs = []
    for i in range(WORKERS):
        p = subprocess.Popen([worker, POOL, OID, "n%d" % i], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
        procs.append(p)
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            raise SystemExit("worker did not connect")
    return procs


def phase(procs, commands):
    """Sends each worker its command at once; returns total retries."""
    for p, cmd in zip(procs, commands):
        p.stdin.write(cmd + "\n")
    retries = 0
    for i, (p, cmd) in enumerate(zip(procs, commands)):
        result, refused = p.stdout.readline().split()
        if result != "0":
            raise SystemExit("worker n%d: %s returned %s" % (i, cmd, result))
        retries += int(refused)
    return retries


def state(procs):
    """(cur, rec, {node: flags text}) from a dump through the first worker."""
    p = procs[0]
    p.stdin.write("dump\n")
    head = p.stdout.readline()
    p.stdout.readline()  # rule
    members = {}
    while True:
        line = p.stdout.readline()
        if line.startswith("end "):
            if line.split()[1] != "0":
                raise SystemExit("dump failed: " + line)
            break
        key, flags = line.rstrip("\n").split("\t")
        members[key] = flags
    cur, rec = (int(f.split("=")[1]) for f in head.split())
    return cur, rec, members


def cli_at_once(tool, command, nodes):
    """Runs one rados-grace process per node, all started together."""
    procs = [subprocess.Popen([tool, "-p", POOL, "-o", OID, command, n], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for n in nodes]
    failed = []
    for n, p in zip(nodes, procs):
        out, err = p.communicate(timeout=60)
        if p.returncode != 0 or out or err:
            failed.append("rados-grace %s %s: status %d, %r" % (command, n, p.returncode, err))
    return failed


def main():
    worker, tool = sys.argv[1], sys.argv[2]
    nodes = ["n%d" % i for i in range(WORKERS)]
    subprocess.run([tool, "-p", POOL, "-o", OID, "add"] + nodes, check=True, timeout=60)
    procs = start_workers(worker)
    failures = []
    total_retries = 0
    rounds = 0

    def expect(what, cur, rec, flags):
        got = state(procs)
        want = (cur, rec, flags)
        if got != want:
            failures.append("round %d, %s: got %r, wanted %r" % (rounds, what, got, want))

    def all_flags(text):
        return {n: text for n in nodes}

    cur = 1
    while rounds < MIN_ROUNDS or (total_retries == 0 and rounds < MAX_ROUNDS):
        rounds += 1
        # Every node starts at once: one of them begins the grace period.
        total_retries += phase(procs, ["start"] * WORKERS)
        expect("all start", cur + 1, cur, all_flags("NE"))
        cur += 1
        total_retries += phase(procs, ["noenforce"] * WORKERS)
        expect("all noenforce", cur, cur - 1, all_flags("N "))
        # Nobody enforces: every lift waits, nothing is written.
        total_retries += phase(procs, ["lift"] * WORKERS)
        expect("lift while not enforcing", cur, cur - 1, all_flags("N "))
        total_retries += phase(procs, ["enforce"] * WORKERS)
        expect("all enforce", cur, cur - 1, all_flags("NE"))
        # Every node lifts at once: the last lift ends the grace period.
        total_retries += phase(procs, ["lift"] * WORKERS)
        expect("all lift", cur, 0, all_flags(" E"))
        total_retries += phase(procs, ["join"] * WORKERS)
        expect("join without grace period", cur, 0, all_flags(" E"))
        # Mixed: even nodes start while odd nodes stop enforcing, then all
        # enforce and lift.
        mixed = ["start" if i % 2 == 0 else "noenforce" for i in range(WORKERS)]
        total_retries += phase(procs, mixed)
        expect("mixed start and noenforce", cur + 1, cur,
               {n: ("NE" if i % 2 == 0 else "  ") for i, n in enumerate(nodes)})
        cur += 1
        total_retries += phase(procs, ["enforce"] * WORKERS)
        total_retries += phase(procs, ["lift"] * WORKERS)
        expect("enforce and lift after mixed", cur, 0, all_flags(" E"))
        # Every worker adds a node at once, then removes it: each add and
        # each removal must land.
        extra = ["x%d" % i for i in range(WORKERS)]
        with_extra = dict(all_flags(" E"), **{x: " E" for x in extra})
        total_retries += phase(procs, ["add " + x for x in extra])
        expect("all add", cur, 0, with_extra)
        total_retries += phase(procs, ["remove " + x for x in extra])
        expect("all remove", cur, 0, all_flags(" E"))
        # The same through the command line.
        failures.extend(cli_at_once(tool, "add", extra))
        expect("rados-grace add at once", cur, 0, with_extra)
        failures.extend(cli_at_once(tool, "remove", extra))
        expect("rados-grace remove at once", cur, 0, all_flags(" E"))
        if failures:
            break

    for p in procs:
        p.stdin.close()
        p.wait(timeout=30)
    print("%d rounds, %d writes refused with -34 and retried" % (rounds, total_retries))
    if total_retries == 0:
        failures.append("no write was ever refused: the workers never collided")
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
