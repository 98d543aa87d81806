"""Memory types: the e820 types of the boot parameter block and the UEFI
memory types, with the names failures print them by, and the conversion
from the one to the other that the stub makes."""

E820_RAM = 1
E820_SOFT_RESERVED = 0xEFFFFFFF
E820_NAMES = {1: "RAM", 2: "reserved", 3: "ACPI", 4: "NVS", 5: "unusable", 7: "persistent",
              E820_SOFT_RESERVED: "soft-reserved"}

EFI_NAMES = ["EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode",
             "EfiBootServicesData", "EfiRuntimeServicesCode", "EfiRuntimeServicesData",
             "EfiConventionalMemory", "EfiUnusableMemory", "EfiACPIReclaimMemory",
             "EfiACPIMemoryNVS", "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace", "EfiPalCode",
             "EfiPersistentMemory", "EfiUnacceptedMemoryType"]
# UEFI memory type -> e820 type as the stub converts them (types above 15
# give no entry). RAM kinds become soft-reserved with EFI_MEMORY_SP.
EFI_TO_E820 = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4,
               11: 2, 12: 2, 13: 2, 14: 7, 15: 1}
EFI_RAM_KINDS = {1, 2, 3, 4, 7}
EFI_MEMORY_SP = 0x40000


def e820_name(t):
    return E820_NAMES.get(t, f"type {t:#x}")


def efi_name(t):
    return EFI_NAMES[t] if 0 <= t < len(EFI_NAMES) else f"type {t:#x}"


def show_e820(entry):
    """An e820 entry (start, end, type) as failures print it."""
    return "none" if entry is None else f"[{entry[0]:#x},{entry[1]:#x}) {e820_name(entry[2])}"


def show_e820_list(entries):
    return "[" + ", ".join(show_e820(e) for e in entries) + "]"
