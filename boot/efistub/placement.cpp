/*
 * Chooses memory for the kernel, decodes it there and makes its text executable.
 * place_and_decode_kernel drives this with one 64-bit seed: the high half picks the virtual base,
 * the low half the physical slot that allocate_random_slot claims. scan_memory_layout_options must
 * run before it, because the word left in memory_layout_option turns off the physical choice.
 * make_range_executable also serves callers with other ranges and works through whichever
 * protection interface was found.
 */
#include "efistub/placement.h"

#include <boot/payload_constants.h>

#include "boot/boot_params.h"
#include "boot/kernel_layout.h"
#include "boot/setup_header.h"
#include "boot/sizes.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/kaslr.h"
#include "decompressor/unpack.h"
#include "efistub/cmdline.h"
#include "efistub/firmware.h"
#include "efistub/protocol_call.h"
#include "efistub/services.h"
#include "efistub/stub_steps.h"
#include "efistub/words.h"

namespace efi {

using namespace words;
using protocol::call32;
using protocol::member;

constinit const char memory_layout_option_words[3][MEMORY_LAYOUT_WORD_SLOT] = {"mem=", "memmap=", "hugepages="};
constinit const char* memory_layout_option = nullptr;

namespace {

// EFI_MEMORY_ATTRIBUTE_PROTOCOL: GetMemoryAttributes, SetMemoryAttributes,
// ClearMemoryAttributes.
constexpr unsigned MEMORY_ATTRIBUTE_SET = 1;
constexpr unsigned MEMORY_ATTRIBUTE_CLEAR = 2;

// On 32-bit firmware each 64-bit argument takes two words, low half first, so the four arguments
// become seven words.
efi_status memory_attribute_call(unsigned index, uint64_t base, uint64_t length, uint64_t attributes) {
    const uint64_t protocol = memory_attribute_protocol;
    const uint64_t fn = member(protocol, 0, index);
    if (firmware_native()) {
        using set_fn = efi_status(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t);
        return reinterpret_cast<set_fn>(fn)(protocol, base, length, attributes);
    }
    return call32(fn, lo(protocol), lo(base), hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

// DXE services form a table, not a protocol instance: the slots start after the header, and the
// calls below pass no instance pointer.
constexpr uint64_t DXE_SLOTS = sizeof(efi_table_hdr_t);

efi_status dxe_get_memory_space_descriptor(uint64_t address, efi_gcd_memory_space_desc_t* d) {
    const uint64_t fn = member(dxe_services, DXE_SLOTS, DXE_GET_MEMORY_SPACE_DESCRIPTOR);
    if (firmware_native()) {
        using get_fn = efi_status(EFIAPI*)(uint64_t, efi_gcd_memory_space_desc_t*);
        return reinterpret_cast<get_fn>(fn)(address, d);
    }
    return call32(fn, lo(address), hi(address), word(d));
}

efi_status dxe_set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
    const uint64_t fn = member(dxe_services, DXE_SLOTS, DXE_SET_MEMORY_SPACE_ATTRIBUTES);
    if (firmware_native()) {
        using set_fn = efi_status(EFIAPI*)(uint64_t, uint64_t, uint64_t);
        return reinterpret_cast<set_fn>(fn)(base, length, attributes);
    }
    return call32(fn, lo(base), hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

// Firmware that cannot be trusted with a randomised physical address:
// "American Megatrends" with its NUL, UEFI 2.0 or older.
bool old_ami_firmware() {
    // The major version is in the upper 16 bits, so 0x20000 is 2.0 and 0x2001f is 2.3.1.
    const uint32_t revision = at<efi_table_hdr_t>(system_table)->Revision;
    if (revision > 0x20000) return false;
    const uint64_t vendor = firmware_native() ? *at<uint64_t>(system_table + 0x18) : *at<uint32_t>(system_table + 0x18);
    if (vendor == 0) return false;
    static constexpr char ami[] = "American Megatrends";
    const auto* text = at<const char16>(vendor);
    // Comparing the NUL too demands the exact name: "American Megatrends Inc." does not match. The
    // loop leaves at the first difference, so a shorter vendor string is not read past its end.
    for (unsigned i = 0; i < sizeof(ami); ++i)  // the NUL included: 40 bytes
        if (text[i] != static_cast<char16>(ami[i])) return false;
    return true;
}

// The decoder's frame errors, through the stub console.
void decode_error(const char* message) { report_decompress_failure(message); }

}  // namespace

void scan_memory_layout_options(const boot::boot_params* bp) {
    const uint64_t address = (static_cast<uint64_t>(bp->ext_cmd_line_ptr) << 32) | bp->hdr.cmd_line_ptr;
    if (address == 0) return;
    const char* line = at<const char>(address);
    // The table's order decides, not the order on the command line: with "hugepages=4 mem=2G" the
    // recorded word is "mem=".
    for (const auto& slot : memory_layout_option_words) {
        const char* found = boot::strstr(line, slot);
        if (found == nullptr) continue;
        // A match counts only at the start of the line or after a space, so the "mem=" inside
        // "xmem=1G" is not taken.
        if (found == line || boot::is_space(found[-1])) {
            memory_layout_option = slot;
            return;
        }
    }
}

efi_status firmware_random_bytes(uint64_t size, void* buffer) {
    uint64_t rng = 0;
    const efi_status status = bs_locate_protocol(&RNG_PROTOCOL_GUID, 0, &rng);
    if (status != EFI_SUCCESS) return status;
    // EFI_RNG_PROTOCOL: GetInfo, GetRNG(This, Algorithm, Length, Value).
    const uint64_t fn = member(rng, 0, 1);
    if (firmware_native()) {
        using get_rng_fn = efi_status(EFIAPI*)(uint64_t, const efi_guid_t*, uint64_t, void*);
        return reinterpret_cast<get_rng_fn>(fn)(rng, nullptr, size, buffer);
    }
    return call32(fn, lo(rng), 0, lo(size), word(buffer));
}

// Works in two passes over a snapshot of the memory map: the first counts the aligned slots in
// each region, the second walks those counts to the region holding the chosen slot. Both passes
// must derive a region's first slot in the same way, or the index would point to the wrong
// address.
efi_status allocate_random_slot(uint64_t size, uint64_t align, uint64_t* address, uint32_t random, uint32_t memory_type,
                                uint64_t minimum, uint64_t maximum) {
    memory_map_record* map = nullptr;
    efi_status status = snapshot_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    const uint64_t a = align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align;
    const uint64_t s = boot::align_up(size, EFI_PAGE_SIZE);
    const uint64_t stride = map->descriptor_size;
    // The firmware sets the stride, which may exceed the structure's size, so descriptors are
    // reached by stride and not by array index. A zero stride counts as an empty map and ends in
    // EFI_OUT_OF_RESOURCES.
    const uint64_t n = stride == 0 ? 0 : map->map_size / stride;
    const uint64_t descriptors = reinterpret_cast<uintptr_t>(map->descriptors);
    auto desc = [&](uint64_t i) { return at<efi_memory_desc_t>(descriptors + i * stride); };

    uint64_t total = 0;
    uint64_t mirrored = 0;
    for (uint64_t i = 0; i < n; ++i) {
        efi_memory_desc_t* d = desc(i);
        uint64_t count = 0;
        const bool usable = d->Type == EfiConventionalMemory && d->NumberOfPages != 0 &&
                            !((d->Attribute & EFI_MEMORY_SP) != 0 && boot::keep_soft_reserved());
        if (usable) {
            // This is the region's last byte, not one past it, so it can be compared with the
            // inclusive maximum.
            uint64_t region_end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1;
            if (region_end > maximum) region_end = maximum;
            // Keeps the subtraction below from wrapping. For a region 0x1000000 to 0x1ffffff, s =
            // 0x800000 and a = 0x200000, first is 0x1000000 and last is 0x1800000, which gives 5
            // slots.
            if (s <= region_end) {
                const uint64_t first = boot::align_up(d->PhysicalStart > minimum ? d->PhysicalStart : minimum, a);
                const uint64_t last = boot::align_down(region_end - s + 1, a);
                if (first <= last) count = (last - first) / a + 1;
            }
        }
        d->VirtualStart = count;  // scratch: the map is freed below
        total += count;
        if ((d->Attribute & EFI_MEMORY_MORE_RELIABLE) != 0) mirrored += count;
    }
    // If at least one slot lies in more reliable (mirrored) memory, only such regions take part,
    // in the total and in the second pass alike.
    const bool mirrored_only = mirrored != 0;
    if (mirrored_only) total = mirrored;

    // Scales the 32-bit random value to an index below total: with 5 slots, 0x80000000 gives 2 and
    // 0xffffffff gives 4. With no slots the index is 0, every region is skipped and the
    // out-of-resources status stands.
    uint64_t target = (total * random) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (uint64_t i = 0; i < n; ++i) {
        const efi_memory_desc_t* d = desc(i);
        if (mirrored_only && (d->Attribute & EFI_MEMORY_MORE_RELIABLE) == 0) continue;
        // Passes over whole regions: with counts 3 and 5 and target 4, the first region leaves
        // target 1, the second slot of the next region.
        if (d->VirtualStart <= target) {
            target -= d->VirtualStart;
            continue;
        }
        uint64_t slot = boot::align_up(d->PhysicalStart > minimum ? d->PhysicalStart : minimum, a) + target * a;
        status = bs_allocate_pages(AllocateAddress, memory_type, s / EFI_PAGE_SIZE, &slot);
        if (status == EFI_SUCCESS) *address = slot;
        break;
    }
    bs_free_pool(map);
    return status;
}

efi_status make_range_executable(uint64_t start, uint64_t size) {
    // Protection works on whole pages, so the range grows outward: start 0x1234 with size 0x1000
    // covers 0x1000 to 0x3000.
    const uint64_t range_start = boot::align_down(start, EFI_PAGE_SIZE);
    const uint64_t range_end = boot::align_up(start + size, EFI_PAGE_SIZE);

    if (memory_attribute_protocol != 0) {
        // Write permission is removed before execution is allowed, so these calls do not make
        // writable pages executable. Failures on this path reach the caller, unlike those of the
        // DXE path below.
        efi_status status =
            memory_attribute_call(MEMORY_ATTRIBUTE_SET, range_start, range_end - range_start, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            stub_printk(STUB_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = memory_attribute_call(MEMORY_ATTRIBUTE_CLEAR, range_start, range_end - range_start, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            stub_printk(STUB_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (dxe_services == 0) return EFI_SUCCESS;

    // Walks the descriptors that cover the range. Each may extend beyond it, so the part to change
    // is clamped to the range's page bounds.
    for (uint64_t address = start; address < start + size;) {
        efi_gcd_memory_space_desc_t d{};
        if (dxe_get_memory_space_descriptor(address, &d) != EFI_SUCCESS) return EFI_SUCCESS;
        const uint64_t next = d.BaseAddress + d.Length;
        if (next <= address) return EFI_SUCCESS;  // a descriptor that does not cover address
        if (d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory && (d.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != 0) {
            const uint64_t part_start = d.BaseAddress > range_start ? d.BaseAddress : range_start;
            const uint64_t part_end = next < range_end ? next : range_end;
            // The new attributes hold neither EFI_MEMORY_RO nor EFI_MEMORY_XP, which is how both
            // protections are dropped.
            const efi_status status = dxe_set_memory_space_attributes(part_start, part_end - part_start, EFI_MEMORY_WB);
            if (status != EFI_SUCCESS) {
                stub_printk(STUB_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", part_start,
                            part_end, status);
                return EFI_SUCCESS;
            }
        }
        address = next;
    }
    return EFI_SUCCESS;
}

efi_status place_and_decode_kernel(uint64_t* load_address, uint64_t* entry_offset) {
    const uint64_t footprint = boot::payload_constants.kernel_footprint;
    const uint64_t decoded = boot::payload_constants.payload_output_len;
    const uint64_t alloc_size = boot::output_buffer_size(decoded, footprint);
    // With "nokaslr" the seed stays 0, which selects the lowest slot, and the virtual base stays
    // at the link address.
    uint64_t seed = 0;
    uint64_t virt_base = boot::KERNEL_LINK_PHYS;

    if (stub_opt_nokaslr == 0) {
        (void)firmware_random_bytes(sizeof(seed), &seed);
        // The firmware's status is ignored because this second source is mixed in either way.
        seed ^= boot::kaslr_random_value();
        // The high half scales the room left after the footprint: if 0x3c000000 bytes are left, a
        // high half of 0x80000000 gives offset 0x1e000000 before rounding down.
        virt_base =
            boot::align_down(boot::KERNEL_LINK_PHYS + (((boot::KERNEL_VIRT_WINDOW - footprint) * (seed >> 32)) >> 32),
                             boot::KERNEL_ALIGNMENT);
        if (old_ami_firmware()) {
            stub_printk(STUB_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            // Only the low half is cleared, so the slot becomes the lowest one while the virtual
            // base, already derived from the high half, stays random.
            seed &= ~0xffffffffull;
        } else if (memory_layout_option != nullptr) {
            stub_printk(STUB_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                        memory_layout_option);
            seed &= ~0xffffffffull;
        }
        if (boot::boot_params* bp = boot::current_boot_params()) bp->hdr.loadflags |= boot::KASLR_FLAG;
    }

    // 32-bit firmware can only hand out memory that it can address, below 4 GiB.
    const uint64_t maximum = firmware_native() ? ~0ull : 0xffffffffull;
    uint64_t address = 0;
    efi_status status = allocate_random_slot(alloc_size, boot::KERNEL_ALIGNMENT, &address, lo(seed), EfiLoaderCode,
                                             boot::KERNEL_LINK_PHYS, maximum);
    if (status != EFI_SUCCESS) return status;

    const int64_t offset = boot::unpack_kernel_image(at<uint8_t>(address), virt_base, decode_error);
    if (offset == -1) {
        // The address has not been given to the caller yet, so the pages must be released here.
        release_pages(alloc_size, address);
        return EFI_LOAD_ERROR;
    }

    status = make_range_executable(address, boot::payload_constants.kernel_text_size);
    if (status != EFI_SUCCESS) return status;

    *load_address = address;
    *entry_offset = static_cast<uint64_t>(offset);
    return EFI_SUCCESS;
}

}  // namespace efi
