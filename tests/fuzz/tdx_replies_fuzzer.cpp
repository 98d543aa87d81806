// The TDX guest code against a TDX module and host whose every answer
// comes from the input: page acceptance of an arbitrary range, and port
// reads through host calls.
//
// Input: the range to accept (start: a u16 of 4 KiB pages from 1 GiB, then
// a byte of 512-byte steps to allow misalignment; length: a u32 of pages,
// at most 2 GiB, and half a page more when the next byte is odd), then for each TDCALL in turn one answer byte (bit 0:
// success; bits 1-2: the module's status when not success: 0, "already
// accepted", a page-size mismatch, anything) and for host calls the host's
// status (bit 3: failure) and the value (next byte). When the input runs
// out, the answers are success.
//
// Checked: acceptance asks only for pages aligned to their size, wholly
// inside the range and never for an address before one already accepted;
// it reports success exactly when the accepted pages tile the range, and a
// refused page is never counted as accepted. A port read answers the
// host's byte on success, all ones when the host refuses, and a refused
// host call halts.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "decompressor/guest/tdx.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t BASE = 1ull << 30;
constexpr uint64_t MAX_PAGES = 1u << 19;  // 2 GiB

struct answers {
    const uint8_t* data;
    size_t size;
    uint8_t next() {
        if (size == 0) return 1;
        --size;
        return *data++;
    }
};

uint64_t module_status(uint8_t a) {
    static const uint64_t refusals[] = {0x00000b0a00000000, 0xc0000b0b00000001, 0xc000010000000000, 0x8000000000000000};
    if (a & 1) return 0;
    return refusals[(a >> 1) & 3];
}

struct accepted_page {
    uint64_t address, size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint16_t pages_in;
    uint32_t length;
    memcpy(&pages_in, data, 2);
    memcpy(&length, data + 3, 4);
    const uint64_t start = BASE + uint64_t{pages_in} * PAGE + static_cast<uint64_t>(data[2] & 7) * 512;
    const uint64_t end = start + uint64_t{length % MAX_PAGES} * PAGE + ((data[7] & 1) ? 512 : 0);
    answers a{data + 8, size - 8};

    fake::reset_arch();
    fake::console_reset();
    std::vector<accepted_page> accepted;
    uint64_t calls = 0, highest = 0;
    bool vmcall_refused = false;
    uint64_t host_value = 0, host_status = 0;
    fake::set_tdcall_handler([&](uint64_t leaf, arch::tdx_module_args& regs) -> uint64_t {
        ++calls;
        const uint8_t answer = a.next();
        if (leaf == boot::TDG_MEM_PAGE_ACCEPT) {
            const uint64_t level = regs.rcx & 7;
            const uint64_t address = regs.rcx & ~uint64_t{0xfff};
            check(level <= boot::TDX_PAGE_1G, "an unknown page level");
            const uint64_t bytes = PAGE << (9 * level);
            check(address % bytes == 0, "a page off its size's alignment");
            check(address >= start && bytes <= end - address && address + bytes <= end, "a page outside the range");
            check(address >= highest, "a page asked for below one already accepted");
            check(calls <= 3 * ((end - start) / PAGE), "acceptance does not end");
            const uint64_t status = module_status(answer);
            if (status == 0) {
                accepted.push_back({address, bytes});
                highest = address + bytes;
            }
            return status;
        }
        check(leaf == boot::TDG_VP_VMCALL, "an unknown TDCALL leaf");
        if ((answer & 1) == 0) {
            vmcall_refused = true;
            return module_status(answer);
        }
        host_status = (answer & 8) ? 0x8000000000000000 : 0;
        host_value = a.next();
        regs.r10 = host_status;
        regs.r11 = host_value | 0x5500;  // bits above the byte the guest asked for
        return 0;
    });

    const bool ok = boot::tdx_accept_pages(start, end);
    uint64_t at = start;
    for (const accepted_page& p : accepted) {
        check(p.address == at, "accepted pages do not follow each other");
        at += p.size;
    }
    check(ok == (at == end), ok ? "success without the range accepted" : "failure with the range accepted");

    // A port read through the host.
    calls = 0;
    bool halted = false;
    uint8_t value = 0;
    try {
        value = boot::tdx_port_in8(0x3f8);
    } catch (const fake::halted&) {
        halted = true;
    }
    check(halted == vmcall_refused, halted ? "a served host call halted" : "a refused host call did not halt");
    if (!halted) check(value == (host_status != 0 ? 0xff : host_value), "not the host's byte");
    fake::reset_arch();
    return 0;
}
