#!/usr/bin/env python3
"""Firmware facts the stub hands over under OVMF x64, read from the probe's
report: the graphics-output frame buffer in screen_info (with the mode
changes that "video=efifb:..." asks for), the random-seed table made from
virtio-rng bytes, and the Secure Boot state (plain OVMF: disabled; the
snakeoil build with a signed image: enabled); the same under 32-bit OVMF.

  uefi_platform_test.py --list
  uefi_platform_test.py --case NAME --image kernel-image

Exit status: 0 pass, 1 fail, 77 skipped (a tool or firmware is missing).
The boots and the checks every UEFI boot is held to come from the
harness (firmware.py, uefi.py).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from harness import cli, disk, firmware, probe, qemu, uefi

SNAKEOIL_PASSWORD = "snakeoil"

SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
SEED_BYTES = 0x20
SECURE_BOOT_DISABLED, SECURE_BOOT_ENABLED = 2, 3
ENABLED_MESSAGE = "EFI stub: UEFI Secure Boot is enabled."
VIDEO_TYPE_EFI = 0x70
NO_MODE_ERROR = "EFI stub: ERROR: Couldn't find requested mode"
# std VGA under OVMF: 32-bit blue-green-red-reserved pixels.
BGR_LAYOUT = {"red_size": 8, "red_pos": 16, "green_size": 8, "green_pos": 8,
              "blue_size": 8, "blue_pos": 0, "rsvd_size": 8, "rsvd_pos": 24}


def boot_spec(video=None, rng=False, secure=False, firmware32=False):
    """One boot: the "video=efifb:" value, a virtio-rng device, the
    snakeoil firmware with a signed image. A secure boot starts the image
    from the removable-media path of a FAT disk (qemu's -kernel patches the
    setup header, which breaks the signature, and that build of OVMF has
    no Shell), so it has no load options."""
    append = "" if secure else "nokaslr" + (f" video=efifb:{video}" if video is not None else "")
    return dict(append=append, rng=rng, secure=secure, video=video, firmware32=firmware32)


CASES = {
    # The mode the firmware left, with neither RNG nor Secure Boot.
    "gop_current_mode": [boot_spec()],
    # The listing (which also waits 10 s for a key) and the modes asked by
    # number, by resolution, by resolution and format, and "auto", each
    # held to what the listing shows.
    "gop_mode_choice": [boot_spec("list"), boot_spec("mode=0"), boot_spec("1024x768"),
                        boot_spec("800x600-rgb"), boot_spec("auto")],
    # Two boots with virtio-rng: a 32-byte seed each, and not the same one.
    "rng_seed_table": [boot_spec(rng=True), boot_spec(rng=True)],
    "secure_boot_enabled": [boot_spec(secure=True)],  # no options: see boot_spec
    # 32-bit firmware (mixed mode): every call of the three steps goes
    # through the thunk; the mode is asked by resolution.
    "firmware32": [boot_spec("1024x768", rng=True, firmware32=True)],
}


def firmware_of(spec):
    if spec["secure"]:
        return firmware.OVMF_SNAKEOIL
    return firmware.OVMF_IA32 if spec["firmware32"] else firmware.OVMF_X64


def sign_image(image, tmp):
    """The image signed with the snakeoil key (decrypted with its password
    from a file first: sbsign cannot be given one)."""
    password = os.path.join(tmp, "password")
    with open(password, "w") as f:
        f.write(SNAKEOIL_PASSWORD)
    key = os.path.join(tmp, "snakeoil.key")
    subprocess.run(["openssl", "pkey", "-in", firmware.SNAKEOIL_KEY, "-passin", f"file:{password}",
                    "-out", key], check=True, stdin=subprocess.DEVNULL)
    signed = os.path.join(tmp, "kernel-image.signed")
    subprocess.run(["sbsign", "--key", key, "--cert", firmware.SNAKEOIL_CERT, "--output", signed, image],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    listing = subprocess.run(["sbverify", "--list", signed], check=True, capture_output=True,
                             text=True).stdout
    if "SnakeOil" not in listing:
        raise RuntimeError(f"sbverify does not list the snakeoil signature: {listing!r}")
    return signed


def run_one(spec, image, tmp):
    args = ["-vga", "std"]
    if spec["rng"]:
        args += ["-device", "virtio-rng-pci"]
    if spec["secure"]:
        fat = disk.make_fat(tmp, [(sign_image(image, tmp), "/EFI/BOOT/BOOTX64.EFI")])
        args += ["-drive", f"file={fat},format=raw"]
    else:
        args += ["-kernel", image, "-append", spec["append"]]
    return firmware.boot(tmp, args, firmware_of(spec), stop=firmware.BOOT_MANAGER)


# --- reading the report ------------------------------------------------------

def screen_info(facts):
    return {k[len("screen_info."):]: int(v, 16) for k, v in facts.items()
            if k.startswith("screen_info.")}


def listed_modes(text):
    """number -> (width, height, format, current) from the listing."""
    modes = {}
    for m in re.finditer(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)$", text, re.M):
        modes[int(m.group(1))] = (int(m.group(4)), int(m.group(5)), m.group(6), m.group(2) == "*")
    return modes


def check_frame_buffer(si):
    """A GOP frame buffer of std VGA, self-consistent."""
    failures = []
    if si.get("orig_video_isVGA") != VIDEO_TYPE_EFI:
        return [f"orig_video_isVGA {si.get('orig_video_isVGA')}, expected {VIDEO_TYPE_EFI:#x}"]
    w, h = si["lfb_width"], si["lfb_height"]
    if not w or not h:
        failures.append(f"geometry {w}x{h}")
    if si["lfb_depth"] != 32 or si["lfb_linelength"] < w * 4 or si["lfb_linelength"] % 4:
        failures.append(f"depth {si['lfb_depth']} line length {si['lfb_linelength']:#x} for width {w}")
    if si["lfb_size"] != si["lfb_linelength"] * h:
        failures.append(f"lfb_size {si['lfb_size']:#x} is not line length x height")
    base = si["lfb_base"] | si["ext_lfb_base"] << 32
    if base == 0 or base % 4096:
        failures.append(f"frame buffer base {base:#x}")
    if si["capabilities"] != (1 | (2 if si["ext_lfb_base"] else 0)) or si["pages"] != 1:
        failures.append(f"capabilities {si['capabilities']:#x}, pages {si['pages']}")
    layout = {k: si[k] for k in BGR_LAYOUT}
    if layout != BGR_LAYOUT:
        failures.append(f"pixel layout {layout}, expected {BGR_LAYOUT}")
    return failures


def check_case(name, specs, results):
    failures = []
    listing = {}
    for spec, (status, text) in zip(specs, results):
        if spec["video"] == "list":
            listing = listed_modes(text)
    current = [n for n, m in listing.items() if m[3]]
    seeds = []
    for i, (spec, (status, text)) in enumerate(zip(specs, results)):
        where = f"boot {i + 1} ({spec['append']})"
        if spec["secure"]:
            # Started by the boot manager: no load options, so randomised.
            c = uefi.case("kernel", append="", randomised=True)
        else:
            c = uefi.case("kernel", append=spec["append"])
        if spec["firmware32"]:
            f, facts = uefi.check_firmware32_boot(status, text)
            if facts.get("efi_loader_signature") != hex(probe.EL32):
                f.append(f"efi_loader_signature {facts.get('efi_loader_signature')}, expected {probe.EL32:#x}")
        else:
            f, facts = uefi.check_boot(c, status, text, {})
        expected_error = spec["video"] == "800x600-rgb"
        if expected_error:
            # std VGA has no red-green-blue modes: the request fails, visibly.
            if NO_MODE_ERROR not in text:
                failures.append(f"{where}: no {NO_MODE_ERROR!r}")
            f = [x for x in f if not x.startswith("the stub reported errors")]
        failures += [f"{where}: {x}" for x in f]
        if "PROBE result=pass" not in text:
            continue
        si = screen_info(facts)
        failures += [f"{where}: {x}" for x in check_frame_buffer(si)]
        geometry = (si.get("lfb_width"), si.get("lfb_height"))

        secure = int(facts.get("secure_boot", "0x0"), 16)
        want_secure = SECURE_BOOT_ENABLED if spec["secure"] else SECURE_BOOT_DISABLED
        if secure != want_secure:
            failures.append(f"{where}: secure_boot {secure}, expected {want_secure}")
        if spec["secure"] != (ENABLED_MESSAGE in text):
            failures.append(f"{where}: the \"enabled\" message {'missing' if spec['secure'] else 'printed'}")

        seed = facts.get("random_seed", "")
        if spec["rng"]:
            m = re.fullmatch(r"(0x[0-9a-f]+),(0x[0-9a-f]+),(0x[0-9a-f]+)", seed)
            listed = [v for k, v in facts.items()
                      if k.startswith("efi_table.") and v.startswith(SEED_GUID + ",")]
            if not m or int(m.group(2), 16) != SEED_BYTES:
                failures.append(f"{where}: random_seed {seed!r}, expected {SEED_BYTES} bytes")
            elif len(listed) != 1 or int(listed[0].split(",")[1], 16) != int(m.group(1), 16):
                failures.append(f"{where}: the seed table is listed as {listed}")
            else:
                seeds.append(m.group(3))
        elif seed != "none":
            failures.append(f"{where}: random_seed {seed!r} without an RNG device")

        if spec["video"] == "1024x768" and geometry != (1024, 768):
            failures.append(f"{where}: screen_info {geometry}, expected (1024, 768)")
        if not listing or spec["video"] is None:
            continue
        if spec["video"] in ("list", "800x600-rgb"):
            want = listing[current[0]][:2] if len(current) == 1 else None
        elif spec["video"] == "mode=0":
            want = listing[0][:2]
        elif spec["video"] == "1024x768":
            want = (1024, 768)
        else:  # auto: the largest area; equal areas keep the lower number
            best = max(sorted(listing), key=lambda n: listing[n][0] * listing[n][1])
            want = listing[best][:2]
        if geometry != want:
            failures.append(f"{where}: screen_info {geometry}, expected {want} from the listing")
    if any(s["video"] == "list" for s in specs):
        if len(current) != 1 or len(listing) < 2:
            failures.append(f"listing of {len(listing)} modes with current {current}")
    if len(seeds) > 1 and len(set(seeds)) != len(seeds):
        failures.append(f"the same seed in every boot: {seeds}")
    return failures


def run_case(name, image):
    specs = CASES[name]

    def one(i):
        try:
            with tempfile.TemporaryDirectory(prefix=f"uefi-platform-{name}-") as tmp:
                return run_one(specs[i], image, tmp)
        except (OSError, subprocess.SubprocessError, RuntimeError) as e:
            return f"not run ({e})", ""

    results = qemu.parallel(one, len(specs))
    for i, (status, text) in enumerate(results):
        print(f"--- boot {i + 1} of {len(specs)} ({specs[i]['append']}): status {status}")
        print(text, end="" if text.endswith("\n") else "\n")
    return check_case(name, specs, results)


def main():
    args = cli.parse_args(CASES, "--image")
    specs = CASES[args.case]
    missing = firmware.missing(*{firmware_of(s) for s in specs})
    if any(s["secure"] for s in specs):
        missing += [p for p in ("sbsign", "sbverify", "openssl", "mformat", "mmd", "mcopy")
                    if shutil.which(p) is None]
        missing += [p for p in (firmware.SNAKEOIL_KEY, firmware.SNAKEOIL_CERT) if not os.path.exists(p)]
    if missing:
        return cli.skipped(missing)
    return cli.report(args.case, run_case(args.case, args.image))


if __name__ == "__main__":
    sys.exit(main())
