/*
 * Picks a random physical load address on a 2 MiB boundary and, independently, a random virtual
 * one. Occupied ranges and command-line limits are collected first; then the firmware's memory map
 * is walked, each usable region is cut around the occupied ranges, and what remains is stored as
 * areas of possible start slots. One random number selects among all slots together, another the
 * virtual offset. The shared totals only grow and the memory limit only shrinks during a run, so
 * the order of steps in kaslr_choose_location matters.
 */
#include "decompressor/mm/kaslr.h"

#include "arch/cpu.h"
#include "arch/io.h"
#include "arch/phys.h"
#include "boot/boot_params.h"
#include "boot/build_identity.h"
#include "boot/compiler.h"
#include "boot/kernel_layout.h"
#include "boot/setup_data.h"
#include "boot/sizes.h"
#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/cpu_features.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/heap.h"
#include "decompressor/tables/acpi.h"
#include "decompressor/tables/setup_data_walk.h"
#include "efi/types.h"

namespace boot {

// Unused entries stay {0, 0} and overlap nothing, since such a range ends at 0, never above the
// start of a searched range.
mem_region avoid_areas[MEM_AVOID_COUNT];
slot_area slot_areas[MAX_SLOT_AREA];
// Reaching MAX_SLOT_AREA ends the memory scan early; the areas stored so far are still used.
uint32_t slot_area_count;
// Sum of num over the stored slot areas, and so the range of the random draw.
uint64_t slot_total;
// Exclusive upper bound for the end of the image. It starts at the paging mode's limit and options
// can only lower it.
uint64_t mem_limit;
int32_t memmap_count;
bool memmap_too_many;
// Tells whether the latest hugepagesz option named 1 GiB; a hugepages count is taken only while
// this holds.
bool gb_page_size_seen;
// Whole 1 GiB pages still to be kept free of slots; kaslr_store_slots uses the number up from
// region to region.
uint64_t gb_pages_to_keep;
// Zero means no restriction: whole regions are scanned instead of their intersections with
// immovable_ranges.
int immovable_count;

const char build_banner[] = BUILD_BANNER;
const uint64_t build_banner_size = sizeof build_banner;

namespace {

constexpr uint64_t MEM_LIMIT_4LEVEL = uint64_t{1} << 46;
constexpr uint64_t MEM_LIMIT_5LEVEL = uint64_t{1} << 52;
// With its terminator the longest line takes 2048 bytes, as much as ident_maps_setup maps for it.
constexpr uint64_t CMDLINE_MAX = 2047;

constexpr uint64_t MIX_CONSTANT = 0x5d6008cbf3848dd3;
constexpr unsigned RDRAND_TRIES = 10;
// The timer normally answers on the first read-back; a machine without one
// reads all ones (count never loaded), so the wait is bounded.
constexpr unsigned I8254_TRIES = 1000;
constexpr uint16_t I8254_PORT_CONTROL = 0x43;
constexpr uint16_t I8254_PORT_COUNTER0 = 0x40;
constexpr uint8_t I8254_CMD_READBACK = 0xc2;
constexpr uint8_t I8254_STATUS_NOTLOADED = 0x40;

constexpr uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
constexpr uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }
// start + size, held at 2^64 - 1 for ranges from outside that would wrap.
constexpr uint64_t end_of(uint64_t start, uint64_t size) {
    return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

// True when [start, start + size) overlaps [lo, hi).
bool overlaps(uint64_t start, uint64_t size, uint64_t lo, uint64_t hi) {
    // Both ranges are half-open, so ranges that merely touch do not overlap.
    return start < hi && lo < end_of(start, size);
}

// Keeps the candidate with the strictly lowest start among those met.
struct overlap_finder {
    uint64_t lo, hi;
    mem_region best{};
    bool found = false;

    void consider(uint64_t start, uint64_t size) {
        if (!overlaps(start, size, lo, hi)) return;
        if (found && start >= best.start) return;
        best = {start, size};
        found = true;
    }
};

// Finding the lowest overlap lets kaslr_scan_region treat everything between its start and that
// overlap as free, then resume behind it.
bool find_overlap(uint64_t lo, uint64_t hi, mem_region* out) {
    overlap_finder f{lo, hi};
    for (const mem_region& a : avoid_areas) f.consider(a.start, a.size);

    for (setup_data_walk w(current_boot_params()->hdr.setup_data); w.node != 0;) {
        const auto rec = arch::phys_read<setup_data>(w.node);
        f.consider(w.node, uint64_t{sizeof(setup_data)} + rec.len);
        // An indirect record only points to its data, so the target has to be avoided as well as
        // the record. The length test keeps a shorter record from being read as a descriptor, and
        // a target that is itself indirect is not followed.
        if (rec.type == SETUP_INDIRECT && rec.len >= sizeof(setup_indirect)) {
            const auto ind = arch::phys_read<setup_indirect>(end_of(w.node, sizeof(setup_data)));
            if (ind.type != SETUP_INDIRECT) f.consider(ind.addr, ind.len);
        }
        w.advance(rec.next);
    }
    if (f.found) *out = f.best;
    return f.found;
}

void store_slot_area(uint64_t start, uint64_t size, uint64_t image_size) {
    if (slot_area_count == MAX_SLOT_AREA) return;
    // Counts the possible starts: 10 MiB of room for a 6 MiB image gives (10 - 6) / 2 + 1 = 3, at
    // offsets 0, 2 and 4 MiB. Callers must ensure size >= image_size, or the subtraction wraps.
    const uint64_t num = (size - image_size) / SZ_2M + 1;
    slot_areas[slot_area_count++] = {start, num};
    slot_total += num;
}

void limit_to(uint64_t size) {
    if (size != 0 && size < mem_limit) mem_limit = size;
}

// One "memmap" value: a comma-separated list of items.
void parse_memmap_list(char* list) {
    if (memmap_count == static_cast<int32_t>(MAX_MEMMAP_REGIONS)) {
        memmap_too_many = true;
        return;
    }
    char* item = list;
    for (;;) {
        char* next = strchr(item, ',');
        // Cuts the list in place, so the text must be writable; scan_memory_options passes its own
        // copy.
        if (next != nullptr) *next++ = 0;

        if (strncmp(item, "exactmap", 8) == 0) return;
        char* p;
        const uint64_t size = parse_size(item, &p);
        if (p == item) return;

        switch (*p) {
            case '#':
            case '$':
            case '!': {
                char* q;
                const uint64_t start = parse_size(p + 1, &q);
                // A nonzero start gives a range to avoid, so "64M$1G" keeps slots out of 64 MiB at
                // 1 GiB. A start of 0 makes the size an upper limit instead.
                if (start != 0) {
                    avoid_areas[MEM_AVOID_MEMMAP_BEGIN + memmap_count] = {start, size};
                    ++memmap_count;
                } else {
                    limit_to(size);
                }
                break;
            }
            case '@': break;
            default: limit_to(size); break;
        }

        if (next == nullptr) return;
        // Checked before each further item, because the next one may write at index memmap_count.
        // Once the flag is set, choose_physical gives up the physical choice.
        if (memmap_count == static_cast<int32_t>(MAX_MEMMAP_REGIONS)) {
            memmap_too_many = true;
            return;
        }
        item = next;
    }
}

void scan_memory_options(const char* line) {
    const uint64_t len = strnlen(line, CMDLINE_MAX);
    char* copy = static_cast<char*>(heap_alloc(static_cast<int32_t>(len + 1)));
    if (copy == nullptr) fatal_error("Failed to allocate space for tmp_cmdline");
    memcpy(copy, line, len);
    copy[len] = 0;

    char* args = copy;
    while (is_space(*args)) ++args;
    while (*args != 0) {
        char *name, *val;
        args = next_param(args, &name, &val);
        // A bare "--" ends the kernel's own options; what follows is meant for init.
        if (val == nullptr && strcmp(name, "--") == 0) break;

        if (strcmp(name, "memmap") == 0) {
            if (val != nullptr) parse_memmap_list(val);
        } else if (strstr(name, "hugepages") != nullptr) {
            if (val == nullptr) continue;
            // Order on the line counts: "hugepagesz=1G hugepages=2" keeps two pages, while
            // "hugepages=2 hugepagesz=1G" keeps none. Other names containing "hugepages" end up
            // here too and change nothing.
            if (strcmp(name, "hugepagesz") == 0) {
                char* end;
                if (parse_size(val, &end) == SZ_1G) {
                    if (gb_page_size_seen) warn_message("Repeatedly set hugeTLB page size of 1G!\n");
                    gb_page_size_seen = true;
                } else {
                    gb_page_size_seen = false;
                }
            } else if (strcmp(name, "hugepages") == 0 && gb_page_size_seen) {
                gb_pages_to_keep = parse_unsigned(val, nullptr, 0);
            }
        } else if (strcmp(name, "mem") == 0) {
            if (val == nullptr || strcmp(val, "nopentium") == 0) continue;
            char* end;
            const uint64_t size = parse_size(val, &end);
            if (size == 0) break;
            if (size < mem_limit) mem_limit = size;
        }
    }
    heap_free(copy);
}

void fill_avoid_areas(uint64_t input, uint64_t output, uint64_t cmdline) {
    const boot_params* bp = current_boot_params();
    // Runs from the compressed input to the end of the output buffer. With input 0x2400000, output
    // 0x1000000 and init_size 0x2000000 it covers 0x2400000 to 0x3000000.
    avoid_areas[MEM_AVOID_ZO_RANGE] = {input, output + bp->hdr.init_size - input};
    avoid_areas[MEM_AVOID_INITRD] = {uint64_t{bp->ext_ramdisk_image} << 32 | bp->hdr.ramdisk_image,
                                     uint64_t{bp->ext_ramdisk_size} << 32 | bp->hdr.ramdisk_size};
    if (cmdline != 0)
        avoid_areas[MEM_AVOID_CMDLINE] = {cmdline, strnlen(reinterpret_cast<const char*>(cmdline), CMDLINE_MAX) + 1};
    avoid_areas[MEM_AVOID_BOOTPARAMS] = {boot_params_ptr, sizeof(boot_params)};
}

void efi_memory_scan(const boot_params* bp, uint64_t minimum, uint64_t image_size) {
    const efi_info& e = bp->efi_info;
    const uint64_t map = uint64_t{e.efi_memmap_hi} << 32 | e.efi_memmap;
    // Descriptors are stepped by the size the firmware reports, which may exceed that of the
    // structure.
    const uint32_t stride = e.efi_memdesc_size;
    // A stride below one descriptor (0 included) gives no usable map.
    if (stride < sizeof(efi::efi_memory_desc_t)) return;
    const uint32_t count = e.efi_memmap_size / stride;
    if (count == 0) return;
    // Covers the first byte of the map to the last byte of the last descriptor, so the check below
    // rules out wrapping for each address desc computes.
    const uint64_t span = uint64_t{count - 1} * stride + sizeof(efi::efi_memory_desc_t);
    if (span > UINT64_MAX - map) return;

    auto desc = [&](uint32_t i) { return arch::phys_read<efi::efi_memory_desc_t>(map + uint64_t{i} * stride); };

    bool mirror = false;
    // One mirrored descriptor is enough to restrict the second pass to mirrored memory, so the
    // whole map may have to be searched before a region is accepted.
    for (uint32_t i = 0; i < count && !mirror; ++i) mirror = (desc(i).Attribute & efi::EFI_MEMORY_MORE_RELIABLE) != 0;

    for (uint32_t i = 0; i < count; ++i) {
        const efi::efi_memory_desc_t d = desc(i);
        if (d.Type != efi::EfiConventionalMemory && d.Type != efi::EfiUnacceptedMemoryType) continue;
        if (keep_soft_reserved() && (d.Attribute & efi::EFI_MEMORY_SP) != 0) continue;
        if (mirror && (d.Attribute & efi::EFI_MEMORY_MORE_RELIABLE) == 0) continue;
        // Page counts above 2^52 - 1 would lose bits in the shift and are held at the largest
        // size; kaslr_scan_region later cuts the region at mem_limit.
        const uint64_t size = d.NumberOfPages > (UINT64_MAX >> 12) ? UINT64_MAX : d.NumberOfPages << 12;
        if (kaslr_process_region({d.PhysicalStart, size}, minimum, image_size)) return;
    }
}

void e820_scan(const boot_params* bp, uint64_t minimum, uint64_t image_size) {
    // The entry count is held at the table's capacity, so the loop cannot read beyond the array.
    const unsigned n = static_cast<unsigned>(min_u64(bp->e820_entries, E820_TABLE_CAPACITY));
    for (unsigned i = 0; i < n; ++i) {
        const boot_e820_entry& entry = bp->e820_table[i];
        if (entry.type != E820_TYPE_RAM) continue;
        if (kaslr_process_region({entry.addr, entry.size}, minimum, image_size)) return;
    }
}

// The physical choice: 0 for none. Warns when a drawn candidate (0 when
// there are no slots) falls outside [minimum, mem_limit).
uint64_t choose_physical(uint64_t minimum, uint64_t image_size) {
    if (minimum + image_size > mem_limit) return 0;
    if (memmap_too_many) return 0;

    const boot_params* bp = current_boot_params();
    const uint32_t sig = bp->efi_info.efi_loader_signature;
    if (sig == EFI32_LOADER_SIGNATURE || sig == EFI64_LOADER_SIGNATURE)
        efi_memory_scan(bp, minimum, image_size);
    else
        e820_scan(bp, minimum, image_size);

    uint64_t candidate = 0;
    if (slot_total != 0) {
        // The draw runs through the areas as if they were joined. With 3 and 5 slots, r = 4 leaves
        // 1 after the first area and selects the second area's start plus 2 MiB.
        uint64_t r = kaslr_random_value() % slot_total;
        for (uint32_t i = 0; i < slot_area_count; ++i) {
            if (r < slot_areas[i].num) {
                candidate = slot_areas[i].addr + r * SZ_2M;
                break;
            }
            r -= slot_areas[i].num;
        }
    }
    if (candidate < minimum || candidate + image_size > mem_limit) {
        warn_message("Invalid physical address chosen!\n");
        return 0;
    }
    return candidate;
}

uint8_t timer_in(uint16_t port) {
    return port_io_hooks.in_byte != nullptr ? port_io_hooks.in_byte(port) : arch::inb(port);
}

void timer_out(uint8_t value, uint16_t port) {
    if (port_io_hooks.out_byte != nullptr)
        port_io_hooks.out_byte(value, port);
    else
        arch::outb(port, value);
}

// Needs n from 1 to 63, as a shift by 64 is undefined.
uint64_t rotate_right(uint64_t v, unsigned n) { return v >> n | v << (64 - n); }

uint64_t hash_words(uint64_t h, const void* data, uint64_t words) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < words; ++i) {
        uint64_t w;
        // Copied out bytewise addressed rather than through a word pointer, since the data need
        // not be aligned to 8 bytes.
        memcpy(&w, p + i * 8, 8);
        h = rotate_right(h, 7) ^ w;
    }
    return h;
}

}  // namespace

constinit uint8_t stub_opt_nosoftreserve = 0;

bool keep_soft_reserved() { return stub_opt_nosoftreserve == 0; }

uint64_t kaslr_random_value() {
    // Banner and boot parameters give a start value that is fixed for a given build and boot
    // setup; the variation between calls has to come from the sources below. Up to seven trailing
    // banner bytes are left out.
    uint64_t h = hash_words(0, build_banner, build_banner_size / 8);
    if (const boot_params* bp = current_boot_params()) h = hash_words(h, bp, sizeof(boot_params) / 8);

    bool contributed = false;
    if (cpu_has_feature(X86_FEATURE_RDRAND)) {
        for (unsigned i = 0; i < RDRAND_TRIES; ++i) {
            uint64_t v;
            if (arch::rdrand64(&v)) {
                h ^= v;
                contributed = true;
                break;
            }
        }
    }
    if (cpu_has_feature(X86_FEATURE_TSC)) {
        h ^= arch::rdtsc();
        contributed = true;
    }
    // The timer is read only when neither RDRAND nor the time-stamp counter has contributed.
    if (!contributed) {
        for (unsigned i = 0; i < I8254_TRIES; ++i) {
            // Latches status and count of counter 0 together, so the three reads must follow in
            // the order status, low byte, high byte.
            timer_out(I8254_CMD_READBACK, I8254_PORT_CONTROL);
            const uint8_t status = timer_in(I8254_PORT_COUNTER0);
            const uint8_t low = timer_in(I8254_PORT_COUNTER0);
            const uint8_t high = timer_in(I8254_PORT_COUNTER0);
            if ((status & I8254_STATUS_NOTLOADED) == 0) {
                h ^= uint64_t{high} << 8 | low;
                break;
            }
        }
    }

    // Adding the two halves of the product lets high bits of h affect the low bits of the result,
    // which matter for the remainders taken by the callers.
    const unsigned __int128 product = static_cast<unsigned __int128>(h) * MIX_CONSTANT;
    return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

void kaslr_store_slots(const mem_region& region, uint64_t image_size) {
    const uint64_t end = region.start + region.size;
    if (gb_pages_to_keep == 0) {
        store_slot_area(region.start, region.size, image_size);
        return;
    }
    // Only complete, aligned 1 GiB pages are held back. For a region from 0.5 to 3.5 GiB with one
    // page to keep, 1 to 2 GiB is reserved, and slots are stored for 0.5 to 1 and 2 to 3.5 GiB.
    const uint64_t gb_start = align_up(region.start, SZ_1G);
    uint64_t gb_end = align_down(end, SZ_1G);
    if (gb_start >= gb_end) {
        store_slot_area(region.start, region.size, image_size);
        return;
    }
    // A piece on either side that is smaller than the image is dropped, which also meets the size
    // precondition of store_slot_area.
    if (region.start + image_size <= gb_start) store_slot_area(region.start, gb_start - region.start, image_size);

    const uint64_t n = (gb_end - gb_start) / SZ_1G;
    if (n > gb_pages_to_keep) {
        gb_end = gb_start + gb_pages_to_keep * SZ_1G;
        gb_pages_to_keep = 0;
    } else {
        gb_pages_to_keep -= n;
    }
    if (end >= gb_end + image_size) store_slot_area(gb_end, end - gb_end, image_size);
}

void kaslr_scan_region(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
    // Clipped to mem_limit here and to minimum below, so later steps need not check either bound
    // again.
    const uint64_t end = min_u64(end_of(start, size), mem_limit);
    start = max_u64(start, minimum);
    while (slot_area_count < MAX_SLOT_AREA) {
        if (start > end) return;  // also keeps the rounding below from wrapping
        start = align_up(start, SZ_2M);
        if (start > end || end - start < image_size) return;

        mem_region overlap;
        if (!find_overlap(start, end, &overlap)) {
            kaslr_store_slots({start, end - start}, image_size);
            return;
        }
        // For 16 to 64 MiB, an 8 MiB image and an avoided range from 30 to 41 MiB, this stores 16
        // to 30 MiB with 4 slots. The scan resumes at 41, rounds up to 42 and stores 8 more.
        if (start + image_size <= overlap.start) kaslr_store_slots({start, overlap.start - start}, image_size);
        // An overlap ends above start, so each round moves forward and the loop terminates.
        const uint64_t next = end_of(overlap.start, overlap.size);
        if (next >= end) return;
        start = next;
    }
}

// Returns true once the slot table is full, which tells the map scans to stop.
bool kaslr_process_region(const mem_region& region, uint64_t minimum, uint64_t image_size) {
    if (immovable_count == 0) {
        kaslr_scan_region(region.start, region.size, minimum, image_size);
        return slot_area_count == MAX_SLOT_AREA;
    }
    const uint64_t region_end = end_of(region.start, region.size);
    for (int i = 0; i < immovable_count; ++i) {
        const mem_region& r = immovable_ranges[i];
        const uint64_t r_end = end_of(r.start, r.size);
        // Skips ranges without a common part, so hi is above lo below and the size cannot wrap.
        if (!(region_end > r.start && region.start < r_end)) continue;
        const uint64_t lo = max_u64(region.start, r.start);
        const uint64_t hi = min_u64(region_end, r_end);
        kaslr_scan_region(lo, hi - lo, minimum, image_size);
        if (slot_area_count == MAX_SLOT_AREA) return true;
    }
    return false;
}

void kaslr_choose_location(uint64_t input, uint64_t, uint64_t* output, uint64_t output_size, uint64_t* virt_addr) {
    // Returns before anything is written, so both addresses keep the caller's values.
    if (cmdline_option_flag("nokaslr") > 0) {
        warn_message("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_params* bp = current_boot_params();
    bp->hdr.loadflags |= KASLR_FLAG;

    // Has to be set before the command line is scanned, because the options only lower an existing
    // limit.
    mem_limit = paging_five_level ? MEM_LIMIT_5LEVEL : MEM_LIMIT_4LEVEL;

    const uint64_t cmdline = cmdline_address();
    fill_avoid_areas(input, *output, cmdline);
    if (cmdline != 0) scan_memory_options(reinterpret_cast<const char*>(cmdline));

    immovable_count = collect_immovable_memory();

    // The lowest start allowed is the current output address, but at most 512 MiB: an output of 16
    // MiB keeps 16 MiB, one of 1 GiB allows starts from 512 MiB.
    const uint64_t minimum = align_up(min_u64(*output, SZ_512M), SZ_2M);

    // A result of 0 leaves *output as it was; the virtual address below is still randomised.
    const uint64_t choice = choose_physical(minimum, output_size);
    if (choice == 0)
        warn_message("Physical KASLR disabled: no suitable memory region!");
    else if (choice != *output)
        *output = choice;

    // The last slot must still hold the whole image, so output_size may not exceed the window. A 1
    // GiB window and a 64 MiB image would give (1024 - 64) / 2 + 1 = 481 slots.
    const uint64_t slots = (KERNEL_VIRT_WINDOW - output_size) / SZ_2M + 1;
    *virt_addr = KERNEL_LINK_PHYS + (kaslr_random_value() % slots) * SZ_2M;
}

}  // namespace boot
