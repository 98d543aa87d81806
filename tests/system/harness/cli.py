"""What every test script's command line and end share: --list prints the
cases (for CMake's case lists), --case NAME runs one; exit status 0 pass,
1 fail, 77 skipped."""
import argparse
import sys


def parse_args(cases, *options):
    """Parses --list, --case and the options (a name, or (name, help));
    with --list prints the cases and ends the script."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case")
    for option in options:
        name, text = (option, None) if isinstance(option, str) else option
        ap.add_argument(name, help=text)
    args = ap.parse_args()
    if args.list:
        print(";".join(cases))
        sys.exit(0)
    return args


def skipped(missing):
    """A test's end when the host lacks what it needs."""
    print(f"SKIPPED: not available: {', '.join(missing)}")
    return 77


def report(name, failures):
    """A test's end: one line per failure, its exit status."""
    for f in failures:
        print(f"FAIL [{name}]: {f}")
    if not failures:
        print(f"PASS [{name}]")
    return 1 if failures else 0
