#!/usr/bin/env python3
"""Video modes set by the 16-bit setup stage: qemu's own -kernel loader
under SeaBIOS turns "vga=" into vid_mode; the probe (the kernel proper)
reports the screen_info the stage filled.

  video16_test.py --list
  video16_test.py --case NAME --image kernel-image

Exit status: 0 pass, 1 fail, 77 skipped (no qemu).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import cli, probe, qemu

BOOT_TIMEOUT = 90   # seconds; the menu alone waits 30
KEY_WAIT = 30       # seconds to see a prompt on the serial port
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
ENTRY = "Enter a video mode or \"scan\" to scan for additional modes: "


def case(append, screen, vga=None, keys=None, text=None, min_seconds=0):
    """screen: the screen_info facts expected; keys: (serial text to wait
    for, QMP key names to send) steps; text: what must appear on COM1
    before the probe; min_seconds: the shortest the boot may take."""
    return dict(append=append, screen=screen, vga=vga, keys=keys or [], text=text, min_seconds=min_seconds)


TEXT_80x25 = {"orig_video_mode": "0x3", "orig_video_cols": "0x50", "orig_video_lines": "0x19",
              "orig_video_isVGA": "0x1"}

CASES = {
    # The 8-point font on a VGA: 80x50.
    "text_80x50": case("nokaslr vga=0x0f01", {"orig_video_mode": "0x3", "orig_video_cols": "0x50",
                                              "orig_video_lines": "0x32", "orig_video_isVGA": "0x1",
                                              "orig_video_points": "0x8"}),
    # 350 scan lines and the 8-point font: 80x43.
    "text_80x43": case("nokaslr vga=0x0f02", {"orig_video_mode": "0x3", "orig_video_cols": "0x50",
                                              "orig_video_lines": "0x2b"}),
    # VESA mode 0x117 through the VESA card: 1024x768, 16 bits, linear frame buffer.
    "vesa_1024x768x16": case("nokaslr vga=0x317", {"orig_video_isVGA": "0x23", "lfb_width": "0x400",
                                                   "lfb_height": "0x300", "lfb_depth": "0x10",
                                                   "lfb_linelength": "0x800"}, vga="std"),
    # The menu with no key pressed keeps the text mode after 30 seconds.
    "ask_timeout": case("nokaslr vga=ask earlyprintk=ttyS0 quiet", TEXT_80x25, text=PROMPT, min_seconds=28),
    # The menu driven by keys: Enter shows the list, "1" Enter picks position 1 (80x50).
    "ask_keys": case("nokaslr vga=ask earlyprintk=ttyS0 quiet",
                     {"orig_video_mode": "0x3", "orig_video_cols": "0x50", "orig_video_lines": "0x32"},
                     keys=[(PROMPT, ["ret"]), (ENTRY, ["1", "ret"])]),
}


def run_case(name, image):
    if shutil.which(qemu.QEMU) is None:
        return cli.skipped([qemu.QEMU])
    c = CASES[name]
    failures = []
    with tempfile.TemporaryDirectory(prefix=f"video16-{name}-") as tmp:
        serial = os.path.join(tmp, "com1.txt")
        qmp = os.path.join(tmp, "qmp.sock")
        cmd = qemu.command(serials=[serial]) + ["-kernel", image, "-append", c["append"]]
        if c["vga"]:
            cmd += ["-vga", c["vga"]]
        if c["keys"]:
            cmd += qemu.qmp_option(qmp)
        start = time.monotonic()
        proc = qemu.start(cmd)
        try:
            for wait_for, keys in c["keys"]:
                deadline = time.monotonic() + KEY_WAIT
                while wait_for not in qemu.read_serial(serial) and time.monotonic() < deadline and proc.poll() is None:
                    time.sleep(0.2)
                if wait_for not in qemu.read_serial(serial):
                    failures.append(f"no {wait_for!r} on the serial port")
                    break
                qemu.qmp_monitor(qmp, [f"sendkey {k}" for k in keys])
            status = proc.wait(timeout=BOOT_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            status = "timeout"
        seconds = time.monotonic() - start
        text = qemu.read_serial(serial)
    print(text)

    facts = probe.parse(text, at_line_start=True)
    if status != qemu.DEBUG_EXIT_PASS:
        failures.append(f"qemu status {status}, expected {qemu.DEBUG_EXIT_PASS}")
    if facts.get("result") != "pass":
        failures.append(f"probe result {facts.get('result')}")
    for key, want in c["screen"].items():
        got = facts.get("screen_info." + key)
        if got != want:
            failures.append(f"screen_info.{key}: expected {want}, got {got}")
    if c["vga"] and int(facts.get("screen_info.lfb_base", "0"), 16) == 0:
        failures.append("no frame buffer address")
    if c["text"] is not None and c["text"] not in text.split("PROBE ", 1)[0]:
        failures.append(f"{c['text']!r} not printed before the probe")
    if seconds < c["min_seconds"]:
        failures.append(f"boot took {seconds:.0f} s, the menu must wait about 30 s")
    return cli.report(name, failures)


def main():
    a = cli.parse_args(CASES, "--image")
    return run_case(a.case, a.image)


if __name__ == "__main__":
    sys.exit(main())
