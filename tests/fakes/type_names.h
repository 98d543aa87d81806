#pragma once
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "boot/e820.h"
#include "efi/types.h"

// UEFI memory types and e820 types by name, so that a failed assertion on
// a type says "EfiLoaderData (2)" rather than "2". Compare the wrappers
// (fake::efi_type{x} == EfiLoaderData) and gtest prints both sides by name.
namespace fake {

// The type's name, or nullptr for a value without one.
inline const char* efi_memory_type_name(uint32_t type) {
    static const char* const names[] = {"EfiReservedMemoryType",
                                        "EfiLoaderCode",
                                        "EfiLoaderData",
                                        "EfiBootServicesCode",
                                        "EfiBootServicesData",
                                        "EfiRuntimeServicesCode",
                                        "EfiRuntimeServicesData",
                                        "EfiConventionalMemory",
                                        "EfiUnusableMemory",
                                        "EfiACPIReclaimMemory",
                                        "EfiACPIMemoryNVS",
                                        "EfiMemoryMappedIO",
                                        "EfiMemoryMappedIOPortSpace",
                                        "EfiPalCode",
                                        "EfiPersistentMemory",
                                        "EfiUnacceptedMemoryType"};
    static_assert(sizeof(names) / sizeof(names[0]) == efi::EfiUnacceptedMemoryType + 1);
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : nullptr;
}

inline const char* e820_type_name(uint32_t type) {
    switch (type) {
        case boot::E820_TYPE_RAM: return "E820_TYPE_RAM";
        case boot::E820_TYPE_RESERVED: return "E820_TYPE_RESERVED";
        case boot::E820_TYPE_ACPI: return "E820_TYPE_ACPI";
        case boot::E820_TYPE_NVS: return "E820_TYPE_NVS";
        case boot::E820_TYPE_UNUSABLE: return "E820_TYPE_UNUSABLE";
        case boot::E820_TYPE_PMEM: return "E820_TYPE_PMEM";
        case boot::E820_TYPE_PRAM: return "E820_TYPE_PRAM";
        case boot::E820_TYPE_SOFT_RESERVED: return "E820_TYPE_SOFT_RESERVED";
        case boot::E820_TYPE_RESERVED_KERN: return "E820_TYPE_RESERVED_KERN";
    }
    return nullptr;
}

// "name (number)", or the number alone for a value without a name.
inline std::string type_text(const char* name, uint32_t type) {
    char number[16];
    std::snprintf(number, sizeof(number), type < 0x10000 ? "%u" : "0x%x", type);
    return name != nullptr ? std::string(name) + " (" + number + ")" : number;
}
inline std::string efi_memory_type_text(uint32_t type) { return type_text(efi_memory_type_name(type), type); }
inline std::string e820_type_text(uint32_t type) { return type_text(e820_type_name(type), type); }

// A UEFI memory type as assertions compare and print it.
struct efi_type {
    uint32_t value;
    efi_type(uint32_t v = 0) : value(v) {}  // NOLINT: converts like the constants it stands for
    bool operator==(const efi_type&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, efi_type t) { return os << efi_memory_type_text(t.value); }

// An e820 type as assertions compare and print it.
struct e820_kind {
    uint32_t value;
    e820_kind(uint32_t v = 0) : value(v) {}  // NOLINT: converts like the constants it stands for
    bool operator==(const e820_kind&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, e820_kind t) { return os << e820_type_text(t.value); }

}  // namespace fake

namespace boot {
// The enum itself, where an assertion compares boot::e820_type values.
inline std::ostream& operator<<(std::ostream& os, e820_type t) {
    return os << fake::e820_type_text(static_cast<uint32_t>(t));
}
}  // namespace boot
