/*
 * Answers three groups of memory calls: the memory attribute protocol, two DXE services and memory
 * acceptance. An add method creates each group's instance or table and fills the state its calls
 * answer from, so it comes before those calls. Native and 32-bit entries convert their arguments
 * and meet in the same unit methods. Accepted attribute changes from the protocol and from the DXE
 * services land in one list, in call order, and alter nothing else.
 */
#include "memory_attributes_unit.h"

#include "efi/guids.h"
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

using gcd_space = memory_attributes_unit::gcd_space;
memory_attributes_unit& unit_of(firmware& fw) { return fw.memory_attributes(); }

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR: base, length, capabilities, attributes,
// type at 0x20, then two handles (8 or 4 bytes).
void store_gcd_space(void* out, const gcd_space& g, bool native) {
    // Clearing first makes the fields not copied here, the capabilities at 0x10 and both handles,
    // read as zero. The type ends at 0x24. Native handles start at the next multiple of 8, so 0x28
    // + 2 * 8 = 0x38; 32-bit ones end at 0x2c, padded to 0x30 because the structure holds 64-bit
    // fields.
    auto* b = static_cast<uint8_t*>(out);
    std::memset(b, 0, native ? 0x38 : 0x30);
    std::memcpy(b + 0x00, &g.base, 8);
    std::memcpy(b + 0x08, &g.length, 8);
    std::memcpy(b + 0x18, &g.attributes, 8);
    std::memcpy(b + 0x20, &g.gcd_type, 4);
}

efi_status EFIAPI n_set_memory_attributes(uint64_t self, uint64_t base, uint64_t length, uint64_t attributes) {
    FAULT_POINT(SetMemoryAttributes);
    return unit_of(active()).memory_attributes(service::SetMemoryAttributes, self, base, length, attributes);
}
efi_status EFIAPI n_clear_memory_attributes(uint64_t self, uint64_t base, uint64_t length, uint64_t attributes) {
    FAULT_POINT(ClearMemoryAttributes);
    return unit_of(active()).memory_attributes(service::ClearMemoryAttributes, self, base, length, attributes);
}
efi_status EFIAPI n_get_memory_space_descriptor(uint64_t address, void* out) {
    FAULT_POINT(GetMemorySpaceDescriptor);
    gcd_space g{};
    efi_status r = unit_of(active()).get_memory_space_descriptor(address, &g);
    // The caller's descriptor is written only on success, so a failed lookup leaves it as it was.
    if (r == EFI_SUCCESS) store_gcd_space(out, g, true);
    return r;
}
efi_status EFIAPI n_set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
    FAULT_POINT(SetMemorySpaceAttributes);
    return unit_of(active()).set_memory_space_attributes(base, length, attributes);
}
efi_status EFIAPI n_accept_memory(uint64_t self) {
    FAULT_POINT(AcceptMemory);
    return unit_of(active()).accept_memory(self);
}

// Each 64-bit argument takes two 32-bit words: This is word 0, base words 1 and 2, length 3 and 4,
// attributes 5 and 6.
efi_status c32_set_memory_attributes(firmware& fw, const uint32_t* w) {
    return unit_of(fw).memory_attributes(service::SetMemoryAttributes, w[0], pair(w[1], w[2]), pair(w[3], w[4]),
                                         pair(w[5], w[6]));
}
efi_status c32_clear_memory_attributes(firmware& fw, const uint32_t* w) {
    return unit_of(fw).memory_attributes(service::ClearMemoryAttributes, w[0], pair(w[1], w[2]), pair(w[3], w[4]),
                                         pair(w[5], w[6]));
}
efi_status c32_get_memory_space_descriptor(firmware& fw, const uint32_t* w) {
    gcd_space g{};
    efi_status r = unit_of(fw).get_memory_space_descriptor(pair(w[0], w[1]), &g);
    // The output pointer is word 2, after the two words of the address. The false selects the
    // descriptor layout with 4-byte handles.
    if (r == EFI_SUCCESS) store_gcd_space(p32(w[2]), g, false);
    return r;
}
efi_status c32_set_memory_space_attributes(firmware& fw, const uint32_t* w) {
    return unit_of(fw).set_memory_space_attributes(pair(w[0], w[1]), pair(w[2], w[3]), pair(w[4], w[5]));
}
efi_status c32_accept_memory(firmware& fw, const uint32_t* w) { return unit_of(fw).accept_memory(w[0]); }

}  // namespace

FAKEFW_ENTRY(SetMemoryAttributes, n_set_memory_attributes, c32_set_memory_attributes);
FAKEFW_ENTRY(ClearMemoryAttributes, n_clear_memory_attributes, c32_clear_memory_attributes);
FAKEFW_ENTRY(GetMemorySpaceDescriptor, n_get_memory_space_descriptor, c32_get_memory_space_descriptor);
FAKEFW_ENTRY(SetMemorySpaceAttributes, n_set_memory_space_attributes, c32_set_memory_space_attributes);
FAKEFW_ENTRY(AcceptMemory, n_accept_memory, c32_accept_memory);

uint64_t memory_attributes_unit::add_protocol() {
    // The order of the list is the member order callers see: set is member 1 and clear member 2,
    // with member 0 left without a service.
    state.memory_attribute =
        fw_.protocol_instance({no_member, service::SetMemoryAttributes, service::ClearMemoryAttributes}, 3);
    fw_.add_protocol(fw_.new_handle(), MEMORY_ATTRIBUTE_PROTOCOL_GUID, state.memory_attribute);
    return state.memory_attribute;
}

efi_status memory_attributes_unit::memory_attributes(service s, uint64_t self, uint64_t base, uint64_t length,
                                                     uint64_t attributes) {
    if (self != state.memory_attribute) fw_.misused("memory attribute call with another This");
    // Refused ranges are not recorded, so attribute_calls holds page-aligned, non-empty ranges
    // only. With 4096-byte pages, base 0x1000 and length 0x1800 is refused because the length is
    // one and a half pages.
    if (base % EFI_PAGE_SIZE != 0 || length % EFI_PAGE_SIZE != 0 || length == 0) return EFI_INVALID_PARAMETER;
    state.attribute_calls.push_back({s, base, length, attributes});
    return EFI_SUCCESS;
}

uint64_t memory_attributes_unit::add_dxe_services(std::vector<gcd_space> spaces) {
    state.gcd_spaces = std::move(spaces);
    // Positions count from the end of the table header, whose size is passed to protocol_instance
    // below. Moving either service to another index would make callers reach the wrong member.
    std::vector<service> members(6, no_member);
    members[4] = service::GetMemorySpaceDescriptor;
    members[5] = service::SetMemorySpaceAttributes;
    const uint64_t table = fw_.protocol_instance(members, 20, sizeof(efi_table_hdr_t));
    at<efi_table_hdr_t>(table)->Signature = 0x565245535f455844ull;  // "DXE_SERV"
    fw_.add_config_table(DXE_SERVICES_TABLE_GUID, table);
    return table;
}

efi_status memory_attributes_unit::get_memory_space_descriptor(uint64_t address, gcd_space* space) {
    for (const gcd_space& g : state.gcd_spaces) {
        // Subtracting the base avoids base + length, which could wrap for a space ending at the
        // top of the address space. For base 0x1000 and length 0x1000, address 0x1fff gives 0xfff
        // and is covered, while 0x2000 gives 0x1000 and is not. Where spaces overlap, the earlier
        // one in the list wins.
        if (address >= g.base && address - g.base < g.length) {
            *space = g;
            return EFI_SUCCESS;
        }
    }
    // front() needs at least one space, so an empty list gives EFI_NOT_FOUND even with
    // answer_uncovered set.
    if (!state.answer_uncovered || state.gcd_spaces.empty()) return EFI_NOT_FOUND;
    *space = state.gcd_spaces.front();
    return EFI_SUCCESS;
}

efi_status memory_attributes_unit::set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
    // The same page rule as the protocol calls, but without a This to check. The stored spaces
    // keep their attributes, so a later descriptor lookup still gives the old ones.
    if (base % EFI_PAGE_SIZE != 0 || length % EFI_PAGE_SIZE != 0 || length == 0) return EFI_INVALID_PARAMETER;
    state.attribute_calls.push_back({service::SetMemorySpaceAttributes, base, length, attributes});
    return EFI_SUCCESS;
}

uint64_t memory_attributes_unit::add_accept_protocol(efi_status status) {
    static constexpr efi_guid_t accept_guid = {
        0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
    // There is one status and one instance for the unit. A second call replaces both, and
    // accept_memory then reports the earlier instance as misused.
    state.accept_status = status;
    state.accept_protocol = fw_.protocol_instance({service::AcceptMemory}, 1);
    fw_.add_protocol(fw_.new_handle(), accept_guid, state.accept_protocol);
    return state.accept_protocol;
}

efi_status memory_attributes_unit::accept_memory(uint64_t self) {
    if (self != state.accept_protocol) fw_.misused("memory acceptance call with another This");
    return state.accept_status;
}

}  // namespace fakefw
