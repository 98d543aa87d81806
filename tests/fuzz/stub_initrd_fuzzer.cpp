// The stub's "initrd=" files on arbitrary load-option bytes, against the
// fake firmware (native form) whose image device holds a few files, with
// the PE entry's limits: below 2 GiB if it fits, else anywhere.
//
// The result is compared with the independent reading of the options in
// stub_initrd_fixture.h: the files concatenated in order, EFI_NOT_FOUND
// with nothing left behind for a missing file, EFI_NOT_READY for nothing
// to load, each page request below the limit, nothing left open.

#include <stddef.h>
#include <stdint.h>

#include "../fakefw/fake_firmware.h"
#include "../fakefw/stub_state.h"
#include "efistub/initrd.h"
#include "stub_initrd_fixture.h"

using namespace stub_initrd_fixture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;  // a few dozen files at most: the fake's memory stays enough
    fakefw::reset_stub_globals();
    fakefw::firmware fw(fakefw::form::native);
    if (wrapped(data, size)) return 0;  // after the firmware: it may print a warning
    const uint64_t image = image_with_files(fw, data, size);
    const uint64_t soft = 0x7fffffff, hard = ~0ull;
    const expectation want = expect(fakefw::form::native, data, size, soft, hard, {});

    uint64_t address = 0, loaded = 0;
    const char16_t option[] = u"initrd=";
    const efi::efi_status status = efi::load_files_from_cmdline_option(
        image, reinterpret_cast<const efi::char16*>(option), 14, soft, hard, &address, &loaded);
    check_load(fw, want, status, address, loaded);
    return 0;
}
