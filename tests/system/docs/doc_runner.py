#!/usr/bin/env python3
"""Runs the commands of a user page, so that the page cannot go stale.

    doc_runner.py PAGE.md SOURCE_DIR BUILD_DIR [--timeout S] [--needs X ...]

Exit status: 0 when every command did what the page says, 1 otherwise, 77
(skipped) when a program or file named by --needs is missing.

The page's fenced blocks are run in order, in one bash process, in a fresh
directory that looks like a built checkout: every top-level entry of
SOURCE_DIR linked in, and `build` linked to BUILD_DIR.

- ```sh blocks are run line by line (a line ending in a backslash goes on);
  every command must exit 0; their output is shown only on failure.
- ```console blocks are transcripts: a line "$ CMD" is run (continued by
  lines that begin with "> "), and the lines up to the next "$ " are its
  expected standard output and error, merged; a line "..." stands for any
  number of lines, and a line that ends in "..." for any line that begins
  with the text before it; a last line "[exit status N]" expects status N (otherwise 0).
- Other blocks (```text and the like) are not run.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
MARK = "@@doc-runner-end"
STATUS = re.compile(r"^\[exit status (\d+)\]$")


def blocks(text):
    for m in FENCE.finditer(text):
        kind, body = m.group(1), m.group(2)
        line = text.count("\n", 0, m.start()) + 2
        if kind in ("sh", "console"):
            yield kind, body, line


def sh_commands(body, first_line):
    cmd, start = [], None
    for i, line in enumerate(body.splitlines()):
        if not cmd and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if not cmd:
            start = first_line + i
        cmd.append(line)
        if not line.endswith("\\"):
            yield "\n".join(cmd), start
            cmd = []
    if cmd:
        yield "\n".join(cmd), start


def console_steps(body, first_line):
    """(command, expected lines, expected status, page line) per "$ " line."""
    steps = []
    for i, line in enumerate(body.splitlines()):
        if line.startswith("$ "):
            steps.append([line[2:], [], 0, first_line + i])
        elif line.startswith("> ") and steps and not steps[-1][1]:
            steps[-1][0] += "\n" + line[2:]
        elif steps:
            m = STATUS.match(line)
            if m:
                steps[-1][2] = int(m.group(1))
            else:
                steps[-1][1].append(line)
        elif line.strip():
            raise SystemExit(f"line {first_line + i}: output before the first command")
    return steps


def matches(expected, actual):
    """Line-wise match in which "..." stands for any run of lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    if not actual:
        return False
    e, a = expected[0], actual[0]
    same = a.startswith(e[:-3]) if e.endswith("...") else a == e
    return same and matches(expected[1:], actual[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("page")
    ap.add_argument("source")
    ap.add_argument("build")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--needs", nargs="*", default=[],
                    help="programs on PATH, or absolute paths, the page's commands use")
    args = ap.parse_args()
    missing = [n for n in args.needs
               if not (os.path.exists(n) if os.path.isabs(n) else shutil.which(n))]
    if missing:
        print(f"skipped: not installed: {' '.join(missing)}")
        return 77
    text = open(args.page, encoding="utf-8").read()

    # Each step becomes one command of the script, followed by a marker line
    # with its number and exit status.
    steps = []
    for kind, body, line in blocks(text):
        if kind == "sh":
            for cmd, start in sh_commands(body, line):
                steps.append(("sh", cmd, None, 0, start))
        else:
            for cmd, expected, status, start in console_steps(body, line):
                steps.append(("console", cmd, expected, status, start))
    if not steps:
        raise SystemExit(f"{args.page}: no commands")
    script = ["exec 2>&1 </dev/null"]
    for n, (kind, cmd, _, _, _) in enumerate(steps):
        script.append(cmd)
        script.append(f'rc=$?; printf "\\n{MARK} {n} %d\\n" $rc')
        if kind == "sh":
            script.append('[ "$rc" = 0 ] || exit 1')  # later steps build on this one

    with tempfile.TemporaryDirectory(prefix="doc-") as work:
        source = os.path.abspath(args.source)
        for entry in os.listdir(source):
            # Build trees (build*/ by the tree's own rule) stay out.
            if entry == ".git" or os.path.exists(os.path.join(source, entry, "CMakeCache.txt")):
                continue
            os.symlink(os.path.join(source, entry), os.path.join(work, entry))
        os.symlink(os.path.abspath(args.build), os.path.join(work, "build"))
        try:
            run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=work, timeout=args.timeout,
                                 stdout=subprocess.PIPE, text=True, errors="replace")
            out = run.stdout
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode(errors="replace") + f"\n(timed out after {args.timeout} s)"

    # Split the output at the markers; a marker is preceded by the newline
    # the printf adds, which is not the command's.
    results, pos = {}, 0
    for m in re.finditer(rf"\n{MARK} (\d+) (\d+)\n", out):
        results[int(m.group(1))] = (out[pos:m.start()], int(m.group(2)))
        pos = m.end()
    tail = out[pos:]

    failures = 0
    for n, (kind, cmd, expected, status, line) in enumerate(steps):
        where = f"{os.path.basename(args.page)}:{line}"
        if n not in results:
            print(f"FAIL {where}: never finished: {cmd}\n{tail}")
            return 1
        got, rc = results[n]
        lines = got.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if kind == "sh":
            ok = rc == 0
        else:
            ok = rc == status and matches(expected, lines)
        if ok:
            print(f"ok   {where}: {cmd.splitlines()[0]}")
            continue
        failures += 1
        print(f"FAIL {where}: {cmd}\n  exit status {rc} (expected {status})")
        if kind == "console":
            print("  expected:\n" + "".join(f"    |{x}\n" for x in expected), end="")
        print("  got:\n" + "".join(f"    |{x}\n" for x in lines), end="")
        if kind == "sh":
            break  # later steps build on this one
    print(f"{len(steps) - failures} of {len(steps)} commands as the page says")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
