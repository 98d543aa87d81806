// The stub's "initrd=" files on arbitrary load-option bytes, against the
// fake firmware in its 32-bit form (every call through the thunk), with
// limits on both sides of 4 GiB and a failing allocation from the input.
//
// Input: a choice byte (bits 0-1 the soft limit, 2-3 the hard limit, 4-6
// which AllocatePages call fails (0: none), 7 its status: EFI_DEVICE_ERROR
// or EFI_OUT_OF_RESOURCES), then the load options.
//
// Checked, against stub_initrd_fixture.h: what the native form must give,
// the fallback to the hard limit after EFI_OUT_OF_RESOURCES and no other
// failure; and that every page request handed to the 32-bit firmware lies
// below 4 GiB, so the buffer does too.
//
// The stub runs as on 32-bit firmware: the executable is not position
// independent (its data below 4 GiB) and the load runs on the fake's low
// stack, so that every pointer of its own fits a 32-bit word. The caller's
// variables lie above 4 GiB, where a pointer to them cut to 32 bits faults.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

#include "../fakefw/fake_firmware.h"
#include "../fakefw/stub_state.h"
#include "efistub/initrd.h"
#include "stub_initrd_fixture.h"

using namespace stub_initrd_fixture;

namespace {

bool below_4g(const void* p) { return reinterpret_cast<uintptr_t>(p) <= 0xffffffffu; }

// The caller's side of the load, in a page whose address cut to 32 bits
// (0x8000) is never mapped.
struct caller_side {
    efi::efi_status status;
    uint64_t address;
    uint64_t loaded;
    char16_t option[8];
};

caller_side& caller() {
    static caller_side* const c = [] {
        constexpr uint64_t high = 0x500000008000ull;
        void* m = mmap(reinterpret_cast<void*>(high), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        check(m == reinterpret_cast<void*>(high), "no page for the caller above 4 GiB");
        check(msync(reinterpret_cast<void*>(high & 0xffffffffu), 4096, MS_ASYNC) != 0 && errno == ENOMEM,
              "the caller's page cut to 32 bits is mapped");
        return static_cast<caller_side*>(m);
    }();
    return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1025) return 0;  // a few dozen files at most: the fake's memory stays enough
    check(below_4g(&efi::initrd_media_device_path), "the stub's data above 4 GiB: link with -no-pie");
    const uint8_t choice = data[0];
    const uint8_t* options = data + 1;
    const size_t options_size = size - 1;
    // Above 4 GiB by a page, and far above: cut to the ceiling, never wrapped.
    static const uint64_t softs[] = {0x7fffffff, 0xffffffff, 0x100000fff, ~0ull};
    static const uint64_t hards[] = {~0ull, 0x100000000, 0xffffffff, 0x17fffffff};
    const uint64_t soft = softs[choice & 3], hard = hards[(choice >> 2) & 3];
    const allocation_fault fault{(choice >> 4) & 7u, choice & 0x80 ? efi::EFI_DEVICE_ERROR : efi::EFI_OUT_OF_RESOURCES};

    fakefw::reset_stub_globals();
    fakefw::firmware fw(fakefw::form::thunk32);
    const uint64_t image = image_with_files(fw, options, options_size);
    if (fault.nth != 0) fw.fail(fakefw::service::AllocatePages, fault.nth, fault.status);
    const expectation want = expect(fakefw::form::thunk32, options, options_size, soft, hard, fault);

    caller_side& c = caller();
    c = {1, 0, 0, u"initrd="};
    bool skipped = false;
    const fakefw::outcome o = fw.run([&] {
        const int marker = 0;
        check(below_4g(&marker), "the stub's stack above 4 GiB");
        // The unwrap may print a warning: through the firmware, so here.
        skipped = wrapped(options, options_size);
        if (skipped) return;
        c.status = efi::load_files_from_cmdline_option(image, reinterpret_cast<const efi::char16*>(c.option), 14, soft,
                                                       hard, &c.address, &c.loaded);
    });
    check(o.how == fakefw::outcome::returned, "the load did not return");
    if (skipped) return 0;
    check_load(fw, want, c.status, c.address, c.loaded);
    return 0;
}
