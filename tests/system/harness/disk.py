"""FAT disks (no partition table) made with mtools."""
import os
import shutil
import subprocess

FAT_SIZE = 64 << 20
TOOLS = ("mformat", "mcopy", "mmd")


def missing_tools():
    return [f"{tool} (mtools)" for tool in TOOLS if shutil.which(tool) is None]


def make_fat(tmp, files, name="fat.img", label="UEFITEST"):
    """A FAT disk in tmp holding files: (source, path on the disk) pairs,
    their folders made as needed."""
    fat = os.path.join(tmp, name)
    with open(fat, "wb") as f:
        f.truncate(FAT_SIZE)
    subprocess.run(["mformat", "-i", fat, "-F", "-v", label, "::"], check=True,
                   stdout=subprocess.DEVNULL)
    made = set()
    for src, path in files:
        folders = path.split("/")[1:-1]
        for i in range(1, len(folders) + 1):
            folder = "::/" + "/".join(folders[:i])
            if folder not in made:
                subprocess.run(["mmd", "-i", fat, folder], check=True)
                made.add(folder)
        subprocess.run(["mcopy", "-i", fat, src, "::" + path], check=True)
    return fat


def in_root(*paths):
    """(source, path) pairs that put files in the disk's root folder."""
    return [(p, "/" + os.path.basename(p)) for p in paths]
