// The stub's "initrd=" files on arbitrary load-option bytes, against the
// fake firmware (native form) whose image device holds a few files.
//
// The result is compared with an independent reading of the options: each
// occurrence of "initrd=" followed by at least one unit, separators
// skipped, the name up to a NUL, space or LF (at most 255 units), '/' as
// '\'. All names present: the files concatenated in order (nothing when
// they are empty); a missing one: EFI_NOT_FOUND with nothing left behind.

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

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "stub initrd fuzzer: %s\n", what);
        abort();
    }
}

const std::map<std::u16string, std::vector<uint8_t>>& files() {
    static const std::map<std::u16string, std::vector<uint8_t>> f = {
        {u"a", std::vector<uint8_t>(5000, 0xa1)},
        {u"b", {0xb2, 0xb3}},
        {u"dir\\c", std::vector<uint8_t>(4096, 0xc4)},
        {u"e", {}},
    };
    return f;
}

// The names the options ask for, in order.
std::vector<std::u16string> expected_names(const std::u16string& o) {
    static const std::u16string option = u"initrd=";
    std::vector<std::u16string> names;
    size_t at = 0;
    for (;;) {
        size_t i = option.size();
        while (at + i < o.size() && o.compare(at + i - option.size(), option.size(), option) != 0) ++i;
        if (at + i >= o.size()) return names;
        i += at;
        while (i < o.size() && (o[i] == u'/' || o[i] == u'\\')) ++i;
        std::u16string name;
        while (i < o.size() && name.size() < 255) {
            const char16_t u = o[i++];
            if (u == 0 || u == u' ' || u == u'\n') break;
            name += u == u'/' ? u'\\' : u;
        }
        names.push_back(name);
        at = i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;  // a few dozen files at most: the fake's memory stays enough
    fakefw::reset_stub_globals();
    fakefw::firmware fw(fakefw::form::native);
    const uint64_t device = fw.new_handle();
    fw.file_system().add(device, files());
    fw.device_path_text().add();
    const uint64_t image = fw.add_loaded_image(fw.new_handle(), data, static_cast<uint32_t>(size));
    fw.set_device_handle(image, device);

    std::u16string options(size / 2, u'\0');
    memcpy(options.data(), data, options.size() * 2);
    // A well-formed EFI_LOAD_OPTION wrapper would be unwrapped first: such
    // inputs are left to the command-line fuzzer.
    const uint8_t* unwrapped = data;
    uint32_t unwrapped_size = static_cast<uint32_t>(size);
    efi::unwrap_load_option_descriptor(&unwrapped, &unwrapped_size);
    if (unwrapped != data || unwrapped_size != size) return 0;

    std::vector<uint8_t> want;
    bool all_present = true;
    for (const auto& n : expected_names(options)) {
        auto it = files().find(n);
        if (it == files().end()) {
            all_present = false;
            break;
        }
        want.insert(want.end(), it->second.begin(), it->second.end());
    }

    uint64_t address = 0, loaded = 0;
    const char16_t option[] = u"initrd=";
    const efi::efi_status status = efi::load_files_from_cmdline_option(
        image, reinterpret_cast<const efi::char16*>(option), 14, 0x7fffffff, ~0ull, &address, &loaded);
    if (!all_present) {
        check(status == efi::EFI_NOT_FOUND, "a missing file did not fail the load");
        for (const auto& b : fw.page_blocks()) check(b.type != efi::EfiLoaderData, "pages left behind");
    } else if (want.empty()) {
        check(status == efi::EFI_NOT_READY && address == 0, "nothing to load is not EFI_NOT_READY");
    } else {
        check(status == efi::EFI_SUCCESS, "the load failed");
        check(loaded == want.size(), "wrong total size");
        check(memcmp(reinterpret_cast<const void*>(address), want.data(), want.size()) == 0,
              "files not concatenated in order");
        check(address + loaded - 1 <= 0x7fffffff, "placed above the soft limit");
    }
    check(fw.file_system().open_count() == 0, "files or volumes left open");
    check(fw.misuse().empty(), "firmware rule broken");
    return 0;
}
