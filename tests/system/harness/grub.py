"""GRUB as the loader in front of kernel-image: a GRUB image made with
grub-mkimage (Debian's grub-pc-bin, grub-efi-amd64-bin) whose embedded
configuration puts GRUB on the serial terminal and boots kernel-image with
a command line and an initial RAM disk from a FAT disk, and the checks on
what the probe reports that hold for every GRUB boot: i386-pc under SeaBIOS
(boot_test.py), x86_64-efi under OVMF (uefi_test.py).
"""
import os
import random
import shutil
import subprocess
import zlib

from harness import disk, image as kernel_image, probe

MKIMAGE = "grub-mkimage"
PLATFORMS = {
    # platform -> (module folder, the package holding it)
    "i386-pc": ("/usr/lib/grub/i386-pc", "grub-pc-bin"),
    "x86_64-efi": ("/usr/lib/grub/x86_64-efi", "grub-efi-amd64-bin"),
}
KERNEL_PATH = "/kernel-image"
INITRD_PATH = "/initrd"
INITRD_SIZE = 300001           # not a whole number of pages
FAILED = "GRUB-TEST-FAILED"    # printed when "boot" returns
# GRUB's initrd commands of its two loaders: the boot protocol's form (both
# platforms) and, on x86_64-efi, the handover form. Each loader's module and
# kernel command are found from them in GRUB's command list.
INITRD_COMMAND = "initrd"
HANDOVER_INITRD_COMMAND = "initrdefi"
TYPE_OF_LOADER = 0x72          # what the boot-protocol loader writes
PAGE = 0x1000


def missing(platform, initrd_commands=(INITRD_COMMAND,)):
    """What a GRUB boot on `platform` with these loaders needs and this host lacks."""
    folder, package = PLATFORMS[platform]
    out = disk.missing_tools()
    if shutil.which(MKIMAGE) is None:
        out.append(f"{MKIMAGE} ({package})")
    if any(loader(platform, i) is None for i in initrd_commands):
        out.append(f"{folder} ({package})")
    return out


def loader(platform, initrd_command):
    """The loader whose initrd command this is, from the platform's
    command.lst: the module that provides it, whose kernel command has the
    module's name. None when GRUB for the platform or the module is missing."""
    folder, _ = PLATFORMS[platform]
    try:
        lines = open(os.path.join(folder, "command.lst")).read().splitlines()
    except OSError:
        return None
    for line in lines:
        command, _, module = line.partition(":")
        module = module.strip()
        if command.lstrip("*") == initrd_command and os.path.exists(os.path.join(folder, module + ".mod")):
            return module
    return None


def config(load, args, initrd):
    """The embedded configuration: the serial terminal, kernel-image found
    by its path on any disk, the command line and the initial RAM disk.
    When "boot" returns, the failure is printed and the machine reset,
    which ends qemu under -no-reboot."""
    return "\n".join([
        "serial --unit=0 --speed=115200",
        "terminal_input serial",
        "terminal_output serial",
        f"search --no-floppy --set=root --file {KERNEL_PATH}",
        f"{load} {KERNEL_PATH} {args}",
        f"{initrd} {INITRD_PATH}",
        "boot",
        f"echo {FAILED}",
        "reboot",
    ]) + "\n"


def make_image(platform, cfg, modules, tmp):
    """grub-mkimage's image for `platform` with every module built in and
    `cfg` embedded."""
    folder, _ = PLATFORMS[platform]
    cfg_path = os.path.join(tmp, "grub-embedded.cfg")
    with open(cfg_path, "w") as f:
        f.write(cfg)
    out = os.path.join(tmp, f"grub-{platform}.img")
    subprocess.run([MKIMAGE, "-O", platform, "-d", folder, "-o", out, "-c", cfg_path, "-p", "/",
                    "search", "search_fs_file", "fat", "serial", "terminal", "echo", "reboot",
                    "boot"] + modules, check=True)
    return out


def make_fat(tmp, image, initrd, extra=()):
    """A FAT disk with kernel-image and the initial RAM disk at the paths
    the configuration names; extra: (source, path)."""
    return disk.make_fat(tmp, [(image, KERNEL_PATH), (initrd, INITRD_PATH)] + list(extra),
                         name="grub-fat.img", label="GRUBTEST")


def initrd_bytes():
    """The initial RAM disk: the same incompressible bytes in every run, so
    that the checks can recompute them."""
    return random.Random(INITRD_SIZE).randbytes(INITRD_SIZE)


def make_initrd(tmp):
    data = initrd_bytes()
    path = os.path.join(tmp, "initrd")
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def check_loader_block(facts, image, data):
    """What every GRUB boot shows: GRUB's own boot_params (xloadflags as in
    the image's setup header, which GRUB copies in and a block the stub
    makes lacks), the initial RAM disk's bytes intact where boot_params
    says, page-aligned, inside e820 RAM and below initrd_addr_max."""
    failures = []
    xloadflags = kernel_image.header_field(image, kernel_image.XLOADFLAGS, "<H")
    if facts.get("xloadflags") != hex(xloadflags):
        failures.append(f"xloadflags {facts.get('xloadflags')}: not the image's {xloadflags:#x}, "
                        "so not a block GRUB filled from the image's header")
    initrd = facts.get("initrd", "")
    parts = initrd.split(",")
    want = f"{len(data):#x},{zlib.crc32(data):#x}"
    if len(parts) != 3 or ",".join(parts[1:]) != want:
        return failures + [f"initrd={initrd or None}: expected size and crc32 {want}"]
    addr = int(parts[0], 16)
    end = addr + len(data)
    addr_max = kernel_image.header_field(image, kernel_image.INITRD_ADDR_MAX, "<I")
    if addr % PAGE or end - 1 > addr_max:
        failures.append(f"initrd at {addr:#x}: not page-aligned or past initrd_addr_max {addr_max:#x}")
    ram = probe.ram_ranges(facts)
    if not any(a <= addr and end <= b for a, b in ram):
        failures.append(f"initrd [{addr:#x},{end:#x}) not inside e820 RAM: "
                        + ", ".join(f"[{a:#x},{b:#x})" for a, b in ram))
    return failures
