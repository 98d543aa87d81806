// The early #VC handler's CPUID on an SNP guest: an arbitrary CPUID table
// (the copy the firmware's blob handed over, any count) and a hypervisor
// whose GHCB MSR protocol answers come from the input.
//
// Input: a control byte (bit 0: CR4.OSXSAVE with XCR0 = 7; bit 1: CR4.PKE;
// bit 2: a count past the table's room, else the entries given; bit 3:
// one supervisor state enabled in XSS), the requested leaf
// (a choice byte: the leaves the handler treats apart, else the next u32)
// and subleaf byte, the table's three range maxima (u32 each), then the
// hypervisor's answers (5 bytes each: bit 0 of the first picks a wrong
// response code; then the 32-bit value), the answer count, and entries of
// 28 bytes: leaf choice, subleaf byte, XCR0 and XSS choice bytes, padding,
// then EAX, EBX, ECX, EDX and 8 bytes unused.
//
// Checked: a wrong response code from the hypervisor, a maximum extended
// leaf of 0x8000001e or less and an SEV leaf without SEV always end in the
// termination request, never in an answer; otherwise the instruction is
// skipped and, for a leaf the handler does not merge with the
// hypervisor's, the answer is the first matching table entry (zeros for a
// leaf in the table's range that it lacks) or, with an empty table, the
// hypervisor's four values.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "decompressor/early_exceptions.h"
#include "decompressor/guest/sev.h"
#include "decompressor/guest/vc_handler.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fuzz_support.h"
#include "x86/registers.h"

namespace {

constexpr size_t ENTRY_INPUT = 28;
constexpr size_t ANSWER_INPUT = 5;

uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint32_t leaf_of(uint8_t choice, uint32_t raw) {
    static const uint32_t leaves[] = {0x0,  0x1,        0x4,        0x7,        0xb,        0xd,
                                      0x14, 0x40000000, 0x80000000, 0x8000001d, 0x8000001e, 0x8000001f};
    constexpr size_t n = sizeof leaves / sizeof leaves[0];
    return choice < n ? leaves[choice] : choice < 2 * n ? leaves[choice - n] + 1 : raw;
}

bool merged_leaf(uint32_t fn, uint32_t subfn) {
    return fn == 0x1 || fn == 0x7 || fn == 0xb || (fn == 0xd && subfn <= 1) || fn == 0x8000001e;
}

struct hypervisor {
    std::vector<uint64_t> answers;  // full GHCB MSR values
    size_t next = 0;
    bool wrong_answer_given = false;
    bool terminated = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 20) return 0;
    const uint8_t control = data[0];
    const uint32_t fn = leaf_of(data[1], u32_at(data + 2));
    const uint32_t subfn = data[6];
    boot::snp_cpuid_std_max = u32_at(data + 7);
    boot::snp_cpuid_hyp_max = u32_at(data + 11);
    boot::snp_cpuid_ext_max = u32_at(data + 15);
    data += 19;
    size -= 19;

    hypervisor hv;
    const size_t answer_count = data[0] % 8;
    ++data;
    --size;
    for (size_t i = 0; i < answer_count && size >= ANSWER_INPUT; ++i, data += ANSWER_INPUT, size -= ANSWER_INPUT) {
        const uint64_t code = (data[0] & 1) ? data[0] & 0xfff & ~uint64_t{1} : boot::GHCB_MSR_CPUID_RESP;
        hv.answers.push_back(uint64_t{u32_at(data + 1)} << 32 | code);
    }

    boot::snp_cpuid_copy = {};
    uint32_t entries = 0;
    for (; entries < boot::SNP_CPUID_COUNT_MAX && size >= ENTRY_INPUT;
         ++entries, data += ENTRY_INPUT, size -= ENTRY_INPUT) {
        boot::snp_cpuid_fn& e = boot::snp_cpuid_copy.fn[entries];
        e.eax_in = leaf_of(data[0], 0x8000ff00u + data[0]);
        e.ecx_in = data[1];
        e.xcr0_in = data[2] % 5;
        e.xss_in = data[3] & 1;
        memcpy(&e.eax, data + 8, 16);
    }
    // A count past the table's room: readers stop at the room.
    boot::snp_cpuid_copy.count = (control & 4) ? 0xffffff00u | control : entries;

    fake::reset_arch();
    fake::console_reset();
    uint64_t cr4 = 0;
    if (control & 1) cr4 |= x86::CR4_OSXSAVE;
    if (control & 2) cr4 |= x86::CR4_PKE;
    fake::set_cr(4, cr4);
    fake::set_xcr0(7);
    // XSAVES state the compacted XSAVE size counts when the table's leaf
    // 0xd subleaf 1 reports XSAVES.
    fake::set_msr(x86::MSR_IA32_XSS, (control & 8) ? 0x100 : 0);
    fake::set_msr(x86::MSR_GHCB, 0);
    fake::set_vmgexit_handler([&](arch::svsm_regs*) {
        const uint64_t request = fake::msr(x86::MSR_GHCB);
        check(!hv.terminated, "an exit after the termination request");
        if ((request & boot::GHCB_MSR_INFO_MASK) == boot::GHCB_MSR_TERM_REQ) {
            hv.terminated = true;
            return;
        }
        check((request & boot::GHCB_MSR_INFO_MASK) == boot::GHCB_MSR_CPUID_REQ, "an unknown MSR protocol request");
        const uint64_t answer = hv.next < hv.answers.size() ? hv.answers[hv.next] : boot::GHCB_MSR_CPUID_RESP;
        ++hv.next;
        if ((answer & boot::GHCB_MSR_INFO_MASK) != boot::GHCB_MSR_CPUID_RESP) hv.wrong_answer_given = true;
        fake::set_msr(x86::MSR_GHCB, answer);
    });

    static const uint8_t cpuid_insn[] = {0x0f, 0xa2};
    boot::pt_regs regs{};
    regs.ax = fn;
    regs.cx = subfn;
    regs.ip = reinterpret_cast<uintptr_t>(cpuid_insn);
    bool halted = false;
    try {
        vc_early_handler(&regs, boot::SVM_EXIT_CPUID);
    } catch (const fake::halted&) {
        halted = true;
    }
    check(halted == hv.terminated, "halted without the termination request");
    if (hv.wrong_answer_given) check(halted, "a wrong hypervisor answer was taken");
    if (halted) {
        fake::reset_arch();
        return 0;
    }
    check(regs.ip == reinterpret_cast<uintptr_t>(cpuid_insn) + 2, "the instruction not skipped");
    const uint32_t eax = static_cast<uint32_t>(regs.ax);
    if (fn == 0x80000000) check(eax > 0x8000001e, "a maximum extended leaf without the SEV leaf accepted");
    if (fn == 0x8000001f) check(eax & 2, "an SEV leaf without SEV accepted");

    const uint32_t got[4] = {eax, static_cast<uint32_t>(regs.bx), static_cast<uint32_t>(regs.cx),
                             static_cast<uint32_t>(regs.dx)};
    const uint32_t count = boot::snp_cpuid_copy.count;
    if (count == 0) {
        check(hv.next == 4, "not one protocol request per register");
        for (size_t i = 0; i < 4; ++i) {
            const uint64_t answer = i < hv.answers.size() ? hv.answers[i] : boot::GHCB_MSR_CPUID_RESP;
            check(got[i] == static_cast<uint32_t>(answer >> 32), "not the hypervisor's values");
        }
        fake::reset_arch();
        return 0;
    }
    if (!merged_leaf(fn, subfn)) {
        uint32_t want[4] = {0, 0, 0, 0};
        const bool indexed = boot::cpuid_leaf_indexed(fn);
        for (uint32_t i = 0; i < count && i < boot::SNP_CPUID_COUNT_MAX; ++i) {
            const boot::snp_cpuid_fn& e = boot::snp_cpuid_copy.fn[i];
            if (e.eax_in != fn || (indexed && e.ecx_in != subfn)) continue;
            memcpy(want, &e.eax, 16);
            break;
        }
        check(memcmp(got, want, 16) == 0, "not the first matching table entry");
    }
    fake::reset_arch();
    return 0;
}
