/*
 * Gathers seed bytes for the kernel and publishes them as one configuration table.
 * install_random_seed_table sizes a single block for the firmware generator's bytes, the
 * RandomSeed variable and a table already installed, then packs them back to back with `filled` as
 * the write position. Without fresh bytes from the generator or the variable, the earlier table
 * stays in place untouched.
 */
#include "efistub/random_seed.h"

#include "decompressor/lib/string.h"
#include "efistub/firmware.h"
#include "efistub/placement.h"
#include "efistub/secure_boot.h"
#include "efistub/services.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

namespace {

const char16* random_seed_name() { return reinterpret_cast<const char16*>(u"RandomSeed"); }

// A variable larger than this cannot be counted in the table's u32 size
// together with the other parts: it is not used.
constexpr uint64_t variable_size_max = 0xffffffffull - 4 - random_seed_firmware_bytes - random_seed_carry_max;

// EFI_RNG_PROTOCOL: GetInfo, GetRNG(This, Algorithm, Length, Value).
efi_status get_rng(uint64_t rng, const efi_guid_t* algorithm, uint64_t size, void* buffer) {
    if (firmware_native()) {
        using get_rng_fn = efi_status(EFIAPI*)(uint64_t, const efi_guid_t*, uint64_t, void*);
        return at<const get_rng_fn>(rng)[1](rng, algorithm, size, buffer);
    }
    const uint32_t fn = at<const uint32_t>(rng)[1];
    return widen_status32(efi_thunk32(fn, lo(rng), word(algorithm), lo(size), word(buffer), 0, 0, 0, 0));
}

void warn_seed_kept(bool earlier) {
    if (earlier) stub_printk(STUB_WARN "WARNING: Retaining bootloader-supplied seed only\n");
}

// Wipes and frees a seed block that is not published.
void discard(void* block, uint64_t size) {
    boot::memset(block, 0, size);
    bs_free_pool(block);
}

}  // namespace

efi_status install_random_seed_table() {
    uint64_t rng = 0;
    const bool have_rng = bs_locate_protocol(&RNG_PROTOCOL_GUID, 0, &rng) == EFI_SUCCESS && rng != 0;
    const uint64_t planned = have_rng ? random_seed_firmware_bytes : 0;

    // A call without a buffer only asks for the size, so its status is ignored.
    uint64_t variable_size = 0;
    (void)rt_get_variable(random_seed_name(), &random_seed_table_guid, nullptr, &variable_size, nullptr);
    if (variable_size > variable_size_max) variable_size = 0;

    // An earlier table alone is no reason to build a new one.
    if (planned == 0 && variable_size == 0) return EFI_NOT_FOUND;

    const uint64_t earlier_address = find_config_table(&random_seed_table_guid);
    auto* earlier = at<movra_efi_random_seed>(earlier_address);
    const bool carry = earlier != nullptr && earlier->size <= random_seed_carry_max;
    const uint64_t carried = carry ? earlier->size : 0;

    const uint64_t block_size = sizeof(movra_efi_random_seed) + planned + variable_size + carried;
    void* block = nullptr;
    // This memory type is not ordinary free memory to the kernel, so the seed survives until it is
    // read.
    efi_status status = bs_allocate_pool(EfiACPIReclaimMemory, block_size, &block);
    if (status != EFI_SUCCESS) {
        stub_printk(STUB_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_seed_kept(earlier != nullptr);
        return status;
    }
    auto* seed = static_cast<movra_efi_random_seed*>(block);

    uint64_t filled = 0;
    if (have_rng) {
        status = get_rng(rng, &RNG_ALGORITHM_RAW_GUID, planned, seed->bits);
        // The raw algorithm is optional in firmware; a null algorithm asks for the default one
        // instead.
        if (status == EFI_UNSUPPORTED) status = get_rng(rng, nullptr, planned, seed->bits);
        // After a failure `filled` stays 0, and the next source overwrites whatever the generator
        // left.
        if (status == EFI_SUCCESS) filled = planned;
    }

    if (variable_size != 0) {
        // Used only once it is gone, so that no later boot sees it again.
        uint64_t size = variable_size;
        bool kept = rt_get_variable(random_seed_name(), &random_seed_table_guid, nullptr, &size, seed->bits + filled) ==
                        EFI_SUCCESS &&
                    size <= variable_size;
        // Size 0 deletes the variable. The call stands left of && so that deletion is tried even
        // when the read failed.
        kept = rt_set_variable(random_seed_name(), &random_seed_table_guid, 0, 0, nullptr) == EFI_SUCCESS && kept;
        if (kept)
            filled += size;
        else
            boot::memset(seed->bits + filled, 0, variable_size);
    }

    if (filled == 0) {
        discard(block, block_size);
        stub_printk(STUB_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        warn_seed_kept(earlier != nullptr);
        return EFI_NOT_FOUND;
    }

    if (carry) boot::memcpy(seed->bits + filled, earlier->bits, carried);
    filled += carried;
    // Counts only the bytes obtained, which may be fewer than were allocated: if the generator
    // fails, a 32-byte variable and 16 carried bytes give 48.
    seed->size = static_cast<uint32_t>(filled);

    status = bs_install_configuration_table(&random_seed_table_guid, addr(seed));
    if (status != EFI_SUCCESS) {
        discard(block, block_size);
        stub_printk(STUB_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        warn_seed_kept(earlier != nullptr);
        return status;
    }

    // The earlier seed is wiped only after the new table is installed; until then it is still the
    // published one, and every failure path above relies on it.
    if (carry) {
        boot::memset(earlier->bits, 0, carried);
        bs_free_pool(earlier);
    }
    return EFI_SUCCESS;
}

}  // namespace efi
