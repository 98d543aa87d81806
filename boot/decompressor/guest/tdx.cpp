#include "decompressor/guest/tdx.h"

#include "decompressor/extract.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/unaccepted.h"

namespace boot {

namespace {

constexpr uint64_t SIZE_4K = uint64_t{1} << 12;
constexpr uint64_t SIZE_2M = uint64_t{1} << 21;
constexpr uint64_t SIZE_1G = uint64_t{1} << 30;

uint64_t port_io(uint64_t size, uint64_t direction, uint16_t port, uint64_t value, uint64_t* read) {
    tdx_module_args args{};
    args.r10 = TDVMCALL_STANDARD;
    args.r11 = TDVMCALL_IO;
    args.r12 = size;
    args.r13 = direction;
    args.r14 = port;
    args.r15 = value;
    const uint64_t status = tdx_vmcall(args);
    if (read != nullptr) *read = args.r11;
    return status;
}

// One TDG.MEM.PAGE.ACCEPT; true when the module accepted the page.
bool accept_page(uint64_t address, uint64_t level) {
    tdx_module_args args{};
    args.rcx = address | level;
    return tdcall_basic(TDG_MEM_PAGE_ACCEPT, args) == 0;
}

uint8_t silent_in8(uint16_t) { return 0xff; }
void silent_out8(uint8_t, uint16_t) {}
void silent_out16(uint16_t, uint16_t) {}

}  // namespace

bool tdx_cpuid_signature_present() {
    const arch::cpuid_result r = arch::cpuid(0x21, 0);
    const uint32_t words[3] = {r.ebx, r.edx, r.ecx};
    return mem_differ(words, TDX_CPUID_SIGNATURE, 12) == 0;
}

void tdx_probe() {
    if (!tdx_cpuid_signature_present()) return;
    port_io_hooks.in_byte = tdx_port_in8;
    port_io_hooks.out_byte = tdx_port_out8;
    port_io_hooks.out_word = tdx_port_out16;
}

uint8_t tdx_port_in8(uint16_t port) {
    uint64_t value = 0;
    if (port_io(1, TDVMCALL_IO_IN, port, 0, &value) != 0) return 0xff;
    return static_cast<uint8_t>(value);
}

void tdx_port_out8(uint8_t value, uint16_t port) { (void)port_io(1, TDVMCALL_IO_OUT, port, value, nullptr); }

void tdx_port_out16(uint16_t value, uint16_t port) { (void)port_io(2, TDVMCALL_IO_OUT, port, value, nullptr); }

uint64_t tdx_vmcall(tdx_module_args& args) {
    args.rcx = TDVMCALL_SHARED_REGISTERS;
    if (tdcall_full_registers(TDG_VP_VMCALL, args) != 0) tdvmcall_failed();
    return args.r10;
}

// The console's own output may be the call that failed: port I/O stops, so
// that the message reaches the screen instead of failing here again.
void tdvmcall_failed() {
    port_io_hooks.in_byte = silent_in8;
    port_io_hooks.out_byte = silent_out8;
    port_io_hooks.out_word = silent_out16;
    fatal_error("TDVMCALL failed. TDX module bug?");
}

// A refused page is retried at the same address in the next smaller size
// (whose length test the larger size already passed); every success starts
// over at the largest size.
bool tdx_accept_pages(uint64_t start, uint64_t end) {
    while (start < end) {
        const uint64_t len = end - start;
        bool try_2m = false, try_4k = false;
        if (start % SIZE_1G == 0 && len >= SIZE_1G) {
            if (accept_page(start, TDX_PAGE_1G)) {
                start += SIZE_1G;
                continue;
            }
            try_2m = true;
        } else if (start % SIZE_2M == 0 && len >= SIZE_2M) {
            try_2m = true;
        } else if (start % SIZE_4K == 0 && len >= SIZE_4K) {
            try_4k = true;
        } else {
            return false;
        }
        if (try_2m) {
            if (accept_page(start, TDX_PAGE_2M)) {
                start += SIZE_2M;
                continue;
            }
            try_4k = true;
        }
        if (try_4k) {
            if (!accept_page(start, TDX_PAGE_4K)) return false;
            start += SIZE_4K;
        }
    }
    return true;
}

}  // namespace boot
