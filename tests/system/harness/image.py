"""kernel-image as a file: setup header fields, the protected-mode part's
symbols, the payload constants it was built with, and edited copies."""
import os
import re
import struct

MiB = 1 << 20
SETUP_SECTS = 0x1F1
INITRD_ADDR_MAX = 0x22C
KERNEL_ALIGNMENT = 0x230
XLOADFLAGS = 0x236
PAYLOAD_OFFSET = 0x248
INIT_SIZE = 0x260


def pm_offset(data):
    """File offset of the protected-mode part."""
    return ((data[SETUP_SECTS] or 4) + 1) * 512


def header_field(image, offset, fmt):
    with open(image, "rb") as f:
        f.seek(offset)
        return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]


def image_facts(path):
    data = open(path, "rb").read()
    return {
        "pm_offset": pm_offset(data),
        "kernel_alignment": struct.unpack_from("<I", data, KERNEL_ALIGNMENT)[0],
        "init_size": struct.unpack_from("<I", data, INIT_SIZE)[0],
    }


def read_syms(path):
    """name -> offset and name -> size of the symbols of an image part (nm -P)."""
    syms, sizes = {}, {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 3:
            syms[parts[0]] = int(parts[2], 16)
            sizes[parts[0]] = int(parts[3], 16) if len(parts) >= 4 else 0
    return syms, sizes


def output_size(constants_path):
    """The bytes the kernel proper occupies from its base: the larger of the
    decoded length and its footprint, in whole 2 MiB."""
    text = open(constants_path).read()
    value = {k: int(v, 16) for k, v in re.findall(r"#define PAYLOAD_(\w+) (0x[0-9a-f]+)", text)}
    need = max(value["KERNEL_FOOTPRINT"], value["OUTPUT_LEN"])
    return (need + 2 * MiB - 1) // (2 * MiB) * (2 * MiB)


def edited_copy(image, edit, tmp):
    """A copy of the image in tmp, changed in place by edit(bytearray)."""
    data = bytearray(open(image, "rb").read())
    edit(data)
    out = os.path.join(tmp, "kernel-image")
    with open(out, "wb") as f:
        f.write(data)
    return out
