/*
 * Serves random number requests from a fixed byte list, so results are repeatable. add supplies
 * the bytes and publishes the protocol; get_rng logs each request and then refuses it or fills the
 * buffer.
 */
#include "rng_unit.h"

#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

efi_status EFIAPI n_get_rng(uint64_t self, const efi_guid_t* algorithm, uint64_t size, void* buffer) {
    FAULT_POINT(GetRNG);
    return active().rng().get_rng(self, size, buffer, algorithm);
}
efi_status c32_get_rng(firmware& fw, const uint32_t* w) {
    // The words follow the protocol's order, with the algorithm before the size; get_rng takes it
    // last.
    return fw.rng().get_rng(w[0], w[2], p32(w[3]), static_cast<const efi_guid_t*>(p32(w[1])));
}

}  // namespace

FAKEFW_ENTRY(GetRNG, n_get_rng, c32_get_rng);

uint64_t rng_unit::add(std::vector<uint8_t> bytes) {
    static constexpr efi_guid_t rng_guid = {
        0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
    state.bytes = std::move(bytes);
    const uint64_t instance = fw_.protocol_instance({no_member, service::GetRNG}, 2);
    fw_.add_protocol(fw_.new_handle(), rng_guid, instance);
    return instance;
}

efi_status rng_unit::get_rng(uint64_t, uint64_t size, void* buffer, const efi_guid_t* algorithm) {
    static constexpr efi_guid_t raw = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
    // Logged ahead of the refusals, so failed requests are listed too.
    state.requests.push_back(size);
    state.algorithms.push_back(algorithm != nullptr ? guid_text(*algorithm) : "");
    if (algorithm != nullptr && state.raw_unsupported && same_guid(*algorithm, raw)) return EFI_UNSUPPORTED;
    // Also keeps the modulo below from dividing by zero.
    if (state.bytes.empty()) return EFI_DEVICE_ERROR;
    auto* out = static_cast<uint8_t*>(buffer);
    // next carries on between calls: from bytes 1, 2, 3, two requests of 2 give 1, 2 and then 3,
    // 1.
    for (uint64_t i = 0; i < size; ++i) out[i] = state.bytes[state.next++ % state.bytes.size()];
    return EFI_SUCCESS;
}

}  // namespace fakefw
