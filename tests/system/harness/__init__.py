"""Helpers shared by the system tests (the CMake files put this folder's
parent on PYTHONPATH):

  cli      the test scripts' command line and result lines
  qemu     running qemu: the common command, serial text, QMP, halted CPUs,
           the VGA text screen
  probe    reading the probe's report and checking where the kernel landed
  memory   e820 and UEFI memory types: names, and the stub's conversion
  image    kernel-image's setup header, its symbols and payload constants
  disk     FAT disks made with mtools
  firmware OVMF builds and boots under them, the UEFI Shell's startup script
  loader   the boot-protocol road through the multiboot test loader
  uefi     the checks every boot through the UEFI stub is held to
  grub     GRUB images in front of kernel-image
"""
