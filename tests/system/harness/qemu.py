"""Running qemu under software emulation: the options every boot shares,
reading the serial files, the QMP monitor, waiting for a halted CPU, the
VGA text screen, and the lines a test script ends with."""
import concurrent.futures
import json
import os
import re
import socket
import subprocess
import time

QEMU = "qemu-system-x86_64"
DEBUG_EXIT_PASS = 33   # the probe wrote 0x10 to the debug exit port
DEBUG_EXIT = ["-device", "isa-debug-exit,iobase=0xf4,iosize=4"]
HALT_WAIT = 20         # seconds to see the CPU halted
VGA_COLS, VGA_LINES = 80, 25
TEXT_SCREEN = 0xb8000
ESCAPE = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]")


def command(memory="512M", serials=(), debug_exit=True):
    """qemu without display, network or human monitor, one -serial file
    per entry of serials (COM1 first), with the probe's exit port."""
    cmd = [QEMU, "-m", memory, "-no-reboot", "-display", "none", "-net", "none", "-monitor", "none"]
    for path in serials:
        cmd += ["-serial", f"file:{path}"]
    return cmd + (DEBUG_EXIT if debug_exit else [])


def qmp_option(path):
    return ["-qmp", f"unix:{path},server=on,wait=off"]


def run(cmd, timeout):
    """Runs qemu to its end: its exit status, or "timeout"."""
    print("run:", " ".join(cmd), flush=True)
    try:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return "timeout"


def start(cmd):
    print("run:", " ".join(cmd), flush=True)
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL)


def stop(proc):
    """Ends qemu; returns its exit status if it had ended by itself."""
    status = proc.poll()
    proc.kill()
    proc.wait()
    return status


def parallel(fn, count):
    """[fn(0), ..., fn(count - 1)], run at once."""
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(fn, range(count)))


def read_serial(path):
    """A serial file's text as written (line ends "\\r\\n" where the guest
    wrote them so)."""
    return open(path, newline="", errors="replace").read() if os.path.exists(path) else ""


def read_text(path):
    """A serial file's text without carriage returns (firmware consoles)."""
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("latin-1").replace("\r", "")


def plain_lines(text):
    """The text's lines without terminal escapes and surrounding blanks."""
    return [ESCAPE.sub("", line).strip() for line in text.split("\n")]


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
    """The 32-bit words an "xp /Nwx" shows."""
    return [int(w, 16) for line in xp_output.splitlines() for w in line.split(":", 1)[1].split()]


def wait_halted(proc, qmp, commands, halted_at):
    """Polls the monitor until the CPU is halted with its IP in
    [halted_at[0], halted_at[1]); returns (halted, monitor outputs of
    "info registers" and the commands)."""
    monitor = []
    deadline = time.monotonic() + HALT_WAIT
    while time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.5)
        if not os.path.exists(qmp):
            continue
        try:
            monitor = qmp_monitor(qmp, ["info registers"] + commands)
        except (OSError, ValueError):
            continue  # not listening yet, or qemu has just ended
        ip = re.search(r"[ER]IP=([0-9a-f]+)", monitor[0])
        if "HLT=1" in monitor[0] and ip and halted_at[0] <= int(ip.group(1), 16) < halted_at[1]:
            return True, monitor
    return False, monitor


def save_screen(path):
    """The monitor command that writes the VGA text screen to path."""
    return f'pmemsave {TEXT_SCREEN:#x} {VGA_COLS * VGA_LINES * 2} "{path}"'


def screen_char(screen, pos):
    """The character at (line, column) of a saved text screen."""
    return screen[(pos[0] * VGA_COLS + pos[1]) * 2]


def screen_rows(screen):
    """A saved text screen's lines, trailing blanks dropped."""
    return [bytes(screen[r * VGA_COLS * 2:(r + 1) * VGA_COLS * 2:2]).decode("latin-1").rstrip()
            for r in range(len(screen) // (VGA_COLS * 2))]


def console_cells(text, x=0, y=0):
    """{(line, column): char} that the decompressor's VGA output writes for
    `text` from the cursor (x, y), without scrolling; and the cursor after."""
    cells = {}
    for ch in text:
        if ch != "\n":
            cells[(y, x)] = ch
            x += 1
        if ch == "\n" or x == VGA_COLS:
            x, y = 0, y + 1
    assert y < VGA_LINES
    return cells, (x, y)
