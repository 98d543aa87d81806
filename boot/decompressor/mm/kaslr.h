#pragma once
#include <stdint.h>

#include "decompressor/mm/mem_region.h"
#include "decompressor/mm/paging_mode.h"  // paging_five_level

// Load-address randomisation: a random 2 MiB-aligned physical slot of
// usable memory that keeps clear of everything that must survive the
// decompression, and a random virtual base inside the 1 GiB image window.

namespace boot {

// A run of num candidate load addresses addr, addr + 2 MiB, ...
struct slot_area {
    uint64_t addr;
    uint64_t num;
};

inline constexpr unsigned MEM_AVOID_COUNT = 8;
inline constexpr unsigned MEM_AVOID_MEMMAP_BEGIN = 4;
inline constexpr unsigned MAX_MEMMAP_REGIONS = 4;
inline constexpr unsigned MAX_SLOT_AREA = 100;

// Fixed roles of avoid_areas, then the "memmap" ranges from index 4.
enum mem_avoid_index : unsigned {
    MEM_AVOID_ZO_RANGE = 0,
    MEM_AVOID_INITRD = 1,
    MEM_AVOID_CMDLINE = 2,
    MEM_AVOID_BOOTPARAMS = 3,
};

// The randomiser's state: zero-initialised data, zero when the choice
// starts (it runs once per boot).
extern mem_region avoid_areas[MEM_AVOID_COUNT];
extern slot_area slot_areas[MAX_SLOT_AREA];
extern uint32_t slot_area_count;
extern uint64_t slot_total;
extern uint64_t mem_limit;
extern int32_t memmap_count;
extern bool memmap_too_many;
extern bool gb_page_size_seen;
extern uint64_t gb_pages_to_keep;
extern int immovable_count;

// The build identification (release, builder, compiler and build date, made
// by the build from the settings of the version string), hashed by
// kaslr_random_value.
extern const char build_banner[];
extern const uint64_t build_banner_size;  // bytes, with the NUL

// Chooses the physical load address (*output, unchanged when no slot
// qualifies) and the virtual base (*virt_addr) unless "nokaslr" is given.
void kaslr_choose_location(uint64_t input, uint64_t input_len, uint64_t* output, uint64_t output_size,
                           uint64_t* virt_addr);

// Feeds one usable region to the slot table; true once the table is full.
bool kaslr_process_region(const mem_region& region, uint64_t minimum, uint64_t image_size);
// Cuts one region at the avoided areas and stores the pieces.
void kaslr_scan_region(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
// Turns one clean region into slot areas, leaving 1 GiB huge-page blocks free.
void kaslr_store_slots(const mem_region& region, uint64_t image_size);

// 64-bit random value from the banner and boot_params hash, RDRAND, the
// TSC or, without both, the i8254 timer.
[[nodiscard]] uint64_t kaslr_random_value();

// Whether the "efi" option held "nosoftreserve": set by the stub's option
// parser, 0 on the boot-protocol road.
extern uint8_t stub_opt_nosoftreserve;

// False only when the stub was told "efi=nosoftreserve".
[[nodiscard]] bool keep_soft_reserved();

}  // namespace boot
