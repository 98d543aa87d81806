#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "../fakefw/fake_firmware.h"
#include "efistub/cmdline.h"
#include "efistub/initrd.h"
#include "fuzz_support.h"

// What the fuzzers of the stub's "initrd=" files share: the image device
// with a few files, an independent reading of the load options, the
// outcome that the options, the limits and a failing allocation call for,
// and the check of a load against it.
//
// The reading: each occurrence of "initrd=" followed by at least one unit,
// separators skipped, the name up to a NUL, space or LF (at most 255
// units), '/' as '\'. All names present: the files concatenated in order
// (EFI_NOT_READY when they are empty); a missing one: EFI_NOT_FOUND with
// nothing left behind. A buffer is needed whenever the total's page count
// grows; its request carries the soft limit when that is below the hard
// one (the hard limit only after EFI_OUT_OF_RESOURCES), else the hard
// limit, cut to the form's ceiling and rounded down to a page's last byte.

namespace stub_initrd_fixture {

using file_map = std::map<std::u16string, std::vector<uint8_t>>;

inline const file_map& files() {
    static const file_map f = {
        {u"a", std::vector<uint8_t>(5000, 0xa1)},
        {u"b", {0xb2, 0xb3}},
        {u"dir\\c", std::vector<uint8_t>(4096, 0xc4)},
        {u"e", {}},
    };
    return f;
}

// The names the options ask for, in order.
inline std::vector<std::u16string> expected_names(const std::u16string& o) {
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

// A well-formed EFI_LOAD_OPTION wrapper would be unwrapped first: such
// inputs are left to the command-line fuzzer.
inline bool wrapped(const uint8_t* options, size_t size) {
    const uint8_t* unwrapped = options;
    uint32_t unwrapped_size = static_cast<uint32_t>(size);
    efi::unwrap_load_option_descriptor(&unwrapped, &unwrapped_size);
    return unwrapped != options || unwrapped_size != size;
}

// An image whose load options are `options` and whose device holds files().
inline uint64_t image_with_files(fakefw::firmware& fw, const uint8_t* options, size_t size) {
    const uint64_t device = fw.new_handle();
    fw.file_system().add(device, files());
    fw.device_path_text().add();
    const uint64_t image = fw.add_loaded_image(fw.new_handle(), options, static_cast<uint32_t>(size));
    fw.set_device_handle(image, device);
    return image;
}

// The highest address a page request below `limit` may carry.
inline uint64_t request_limit(fakefw::form f, uint64_t limit) {
    const uint64_t ceiling = f == fakefw::form::native ? ~0ull : 0xffffffffull;
    const uint64_t below = limit < ceiling ? limit : ceiling;
    return ((below + 1) & ~0xfffull) - 1;
}

// The nth AllocatePages call (0: none) answers `status`.
struct allocation_fault {
    unsigned nth = 0;
    efi::efi_status status = efi::EFI_OUT_OF_RESOURCES;
};

struct expectation {
    efi::efi_status status = efi::EFI_SUCCESS;
    std::vector<uint8_t> contents;  // success: the files in order
    std::vector<uint64_t> limits;   // of the page requests the firmware answers, in order
};

inline expectation expect(fakefw::form f, const uint8_t* options, size_t size, uint64_t soft, uint64_t hard,
                          allocation_fault fault) {
    std::u16string text(size / 2, u'\0');
    memcpy(text.data(), options, text.size() * 2);
    const auto pages = [](uint64_t bytes) { return (bytes + 0xfff) >> 12; };
    expectation e;
    unsigned calls = 0;
    for (const auto& n : expected_names(text)) {
        const auto it = files().find(n);
        if (it == files().end()) {
            e.status = efi::EFI_NOT_FOUND;
            return e;
        }
        const uint64_t total = e.contents.size();
        if (pages(total + it->second.size()) > pages(total)) {
            if (++calls == fault.nth) {
                if (fault.status != efi::EFI_OUT_OF_RESOURCES || soft >= hard) {
                    e.status = fault.status;
                    return e;
                }
                ++calls;
                e.limits.push_back(request_limit(f, hard));
            } else {
                e.limits.push_back(request_limit(f, soft < hard ? soft : hard));
            }
        }
        e.contents.insert(e.contents.end(), it->second.begin(), it->second.end());
    }
    if (e.contents.empty()) e.status = efi::EFI_NOT_READY;
    return e;
}

// One load_files_from_cmdline_option against its expectation.
inline void check_load(fakefw::firmware& fw, const expectation& want, efi::efi_status status, uint64_t address,
                       uint64_t loaded) {
    if (status != want.status) {
        fprintf(stderr, "stub initrd fuzzer: status 0x%llx, expected 0x%llx\n", static_cast<unsigned long long>(status),
                static_cast<unsigned long long>(want.status));
        abort();
    }
    const bool native = fw.calling_form() == fakefw::form::native;
    std::vector<uint64_t> limits;
    for (const auto& r : fw.page_requests()) {
        check(native || r.max_address <= 0xffffffffull, "a page request above 4 GiB handed to the 32-bit firmware");
        limits.push_back(r.max_address);
    }
    check(limits == want.limits, "page requests not below the expected limits");
    if (status == efi::EFI_SUCCESS) {
        check(loaded == want.contents.size(), "wrong total size");
        check(memcmp(reinterpret_cast<const void*>(address), want.contents.data(), loaded) == 0,
              "files not concatenated in order");
        check(address + loaded - 1 <= want.limits.back(), "placed above the limit");
    } else {
        if (status == efi::EFI_NOT_READY) check(address == 0, "an address for nothing loaded");
        for (const auto& b : fw.page_blocks()) check(b.type != efi::EfiLoaderData, "pages left behind");
    }
    check(fw.pool_blocks().empty(), "pool left behind");
    check(fw.file_system().open_count() == 0, "files or volumes left open");
    check(fw.misuse().empty(), "firmware rule broken");
}

}  // namespace stub_initrd_fixture
