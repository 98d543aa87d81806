// The stub's initial RAM disk from a LoadFile2 provider, against the fake
// firmware (native form): the provider's probe answer and data, and the
// hard limit, come from the input; the image's load options name a file
// too, which a provider that is present must never be swapped for.
//
// Input: the probe's answer (a choice byte), the hard limit (a choice
// byte: anywhere, below 2 GiB, just above the firmware's memory start,
// inside the first page), a size multiplier byte, then the provider's
// data (repeated that many times plus one).
//
// Checked: a probe that does not ask for a buffer fails with
// EFI_LOAD_ERROR; a load that succeeds publishes exactly the provider's
// bytes below the limit; any failure leaves no pages, pool or table
// behind; and the image's files are never opened.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "../fakefw/fake_firmware.h"
#include "../fakefw/stub_state.h"
#include "efistub/initrd.h"
#include "fuzz_support.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const efi::efi_status probes[] = {efi::EFI_BUFFER_TOO_SMALL, efi::EFI_SUCCESS, efi::EFI_NOT_FOUND,
                                             efi::EFI_LOAD_ERROR};
    const efi::efi_status probe = probes[data[0] % 4];
    const uint8_t limit_choice = data[1] % 4;
    const size_t copies = data[2] % 64 + 1;
    std::vector<uint8_t> initrd;
    for (size_t i = 0; i < copies; ++i) initrd.insert(initrd.end(), data + 3, data + size);

    fakefw::reset_stub_globals();
    fakefw::firmware fw(fakefw::form::native);
    const uint64_t limits[] = {~0ull, 0x7fffffff, fw.memory_base() + 0x3fff, 0x800};
    const uint64_t hard = limits[limit_choice];
    fw.load_file2().add_initrd_provider(initrd, probe);
    const uint64_t device = fw.new_handle();
    fw.file_system().add(device, {{u"a", {1, 2, 3}}});
    static const char16_t options[] = u"initrd=a";
    const uint64_t image = fw.add_loaded_image(fw.new_handle(), options, sizeof options - 2);
    fw.set_device_handle(image, device);

    const efi::movra_efi_initrd* record = nullptr;
    const efi::efi_status status = efi::load_initial_ramdisk(image, 0x7fffffff, hard, &record);
    check(fw.file_system().state.opened_names.empty(), "the image's files opened beside a provider");
    check(fw.misuse().empty(), "firmware rule broken");
    const auto table = fw.config_table(efi::MOVRA_EFI_INITRD_MEDIA_GUID);
    if (probe != efi::EFI_BUFFER_TOO_SMALL)
        check(status == efi::EFI_LOAD_ERROR, "a probe without a buffer request taken");
    if (status != efi::EFI_SUCCESS) {
        check(!table, "a table for a failed load");
        for (const auto& b : fw.page_blocks()) check(b.type != efi::EfiLoaderData, "pages left behind");
        check(fw.pool_blocks().empty(), "pool left behind");
        return 0;
    }
    check(table && *table == reinterpret_cast<uintptr_t>(record), "the record not published");
    check(record->size == initrd.size(), "not the provider's size");
    if (!initrd.empty()) {
        check(memcmp(reinterpret_cast<const void*>(record->base), initrd.data(), initrd.size()) == 0,
              "not the provider's bytes");
        check(record->base + record->size - 1 <= hard, "placed above the hard limit");
    }
    return 0;
}
