/*
 * Emulates the instructions that raise #VC in an SEV-ES/SNP guest. The early handler matches
 * CPUID's two bytes itself; the later one decodes the instruction at ip, picks a helper by exit
 * code and moves ip on once the helper has finished. Helpers fill the shared GHCB, which must be
 * invalidated before a new request, make a round trip to the hypervisor and check returned
 * registers before using them. CPUID is looked up first in the copied SNP table, then completed
 * from CR4, XCR0 and a few hypervisor fields; an empty table leaves the answer to the hypervisor.
 */
#include "decompressor/guest/vc_handler.h"

#include "arch/cpu.h"
#include "decompressor/insn/insn_decoder.h"
#include "decompressor/lib/string.h"

namespace boot {
namespace {

// The 512-byte legacy region (x87 and SSE state) plus the 64-byte XSAVE header: 0x200 + 0x40 =
// 0x240.
constexpr uint32_t XSAVE_LEGACY_AND_HEADER = 0x240;

// IOIO exit information.
constexpr uint64_t IOIO_TYPE_IN = 1u << 0;
constexpr uint64_t IOIO_STR = 1u << 2;
constexpr uint64_t IOIO_REP = 1u << 3;
constexpr uint64_t IOIO_DATA_8 = 1u << 4;
constexpr uint64_t IOIO_DATA_16 = 1u << 5;
constexpr uint64_t IOIO_DATA_32 = 1u << 6;
constexpr uint64_t IOIO_ADDR_16 = 1u << 7;
constexpr uint64_t IOIO_ADDR_32 = 1u << 8;
constexpr uint64_t IOIO_ADDR_64 = 1u << 9;
constexpr uint64_t IOIO_SEG_ES = 0u << 10;
constexpr uint64_t IOIO_SEG_DS = 3u << 10;

[[noreturn]] void vc_fail() { ghcb_msr_terminate(SEV_TERM_SET_GEN, term_general); }

// XGETBV faults while CR4.OSXSAVE is clear, so the value then is 1, x87 state alone, as XCR0 holds
// after reset.
uint64_t enabled_xcr0() { return (arch::read_cr4() & x86::CR4_OSXSAVE) ? arch::xgetbv(0) : 1; }

void ghcb_set_xcr0(ghcb* g) { ghcb_set(g, GHCB_XCR0, enabled_xcr0()); }

bool ghcb_regs_valid(const ghcb* g) {
    return ghcb_is_valid(g, GHCB_RAX) && ghcb_is_valid(g, GHCB_RBX) && ghcb_is_valid(g, GHCB_RCX) &&
           ghcb_is_valid(g, GHCB_RDX);
}

// Leaf 0xd subleaf 0 or 1: the XSAVE area size for the enabled features.
int xsave_size(cpuid_leaf* leaf) {
    uint64_t enabled = enabled_xcr0();
    const bool compacted = leaf->subfn == 1;
    if (compacted) {
        // Subleaf 1 reports the compacted size, which needs XSAVEC (EAX bit 1) or XSAVES (bit 3).
        // XSAVES also saves supervisor state, so the features enabled in IA32_XSS join those of
        // XCR0.
        if ((leaf->eax & ((1u << 1) | (1u << 3))) == 0) return VC_EINVAL;
        if (leaf->eax & (1u << 3)) enabled |= arch::read_msr(x86::MSR_IA32_XSS);
    }
    // Feature bits already sized: a repeated table entry is not added twice, and the check after
    // the loop can tell whether an enabled feature had no entry.
    uint64_t counted = 0;
    uint32_t size = XSAVE_LEGACY_AND_HEADER;
    for (uint32_t i = 0; i < snp_cpuid_copy.count && i < SNP_CPUID_COUNT_MAX; ++i) {
        const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
        if (e.eax_in != 0xd || e.ecx_in < 2 || e.ecx_in > 63) continue;
        const uint64_t bit = uint64_t{1} << e.ecx_in;
        if (!(enabled & bit) || (counted & bit)) continue;
        counted |= bit;
        // The compacted format adds up sizes (EAX), the standard one takes the furthest end,
        // offset (EBX) plus size. One feature with EAX = 0x100 and EBX = 0x240 gives 0x340 either
        // way.
        if (compacted)
            size += e.eax;
        else if (e.ebx + e.eax > size)
            size = e.ebx + e.eax;
    }
    // Bits 0 and 1 lie in the legacy region and are not counted by the loop: enabled = 7 needs
    // counted = 4. A size of 0 can only come from wraparound.
    if ((enabled & ~uint64_t{3}) != counted || size == 0) return VC_EINVAL;
    leaf->ebx = size;
    return 0;
}

bool leaf_in_table_range(uint32_t fn) {
    if (fn <= snp_cpuid_std_max) return true;
    if (fn >= 0x40000000 && fn <= snp_cpuid_hyp_max) return true;
    return fn >= 0x80000000 && fn <= snp_cpuid_ext_max;
}

cpuid_leaf hypervisor_leaf(ghcb* g, es_em_ctxt* ctxt, uint32_t fn, uint32_t subfn) {
    cpuid_leaf h{fn, subfn, 0, 0, 0, 0};
    cpuid_via_hypervisor(g, ctxt, &h);
    return h;
}

int snp_table_merge(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
    switch (leaf->fn) {
        case 0x1: {
            const cpuid_leaf h = hypervisor_leaf(g, ctxt, leaf->fn, leaf->subfn);
            // EBX bits 31 to 24 are the initial APIC ID and EDX bit 9 tells whether the APIC is
            // enabled, so both come from the hypervisor. ECX bit 27 (OSXSAVE) reflects CR4.
            leaf->ebx = (h.ebx & 0xff000000u) | (leaf->ebx & 0x00ffffffu);
            leaf->edx = (h.edx & (1u << 9)) | (leaf->edx & ~(1u << 9));
            if (arch::read_cr4() & x86::CR4_OSXSAVE) leaf->ecx |= 1u << 27;
            break;
        }
        case 0x7:
            leaf->ecx &= ~(1u << 4);
            if (arch::read_cr4() & x86::CR4_PKE) leaf->ecx |= 1u << 4;
            break;
        // EDX is the vCPU's x2APIC ID, the same in every subleaf, so subleaf 0 is asked for; the
        // MSR protocol could not carry another one.
        case 0xb: leaf->edx = hypervisor_leaf(g, ctxt, 0xb, 0).edx; break;
        case 0xd:
            if (leaf->subfn == 0 || leaf->subfn == 1) return xsave_size(leaf);
            break;
        case 0x8000001e: {
            const cpuid_leaf h = hypervisor_leaf(g, ctxt, leaf->fn, leaf->subfn);
            leaf->eax = h.eax;
            leaf->ebx = (leaf->ebx & ~0xffu) | (h.ebx & 0xff);
            leaf->ecx = (leaf->ecx & ~0xffu) | (h.ecx & 0xff);
            break;
        }
        default: break;
    }
    return 0;
}

// The instruction bytes at the interrupted ip, decoded as 64-bit code. UD2
// with an emulation signature is UD2, and no instruction with a REX2 or VEX
// prefix raises the exits emulated here: all refused.
void decode_at_ip(const pt_regs* regs, insn* in) {
    uint8_t bytes[INSN_MAX_LENGTH];
    memcpy(bytes, reinterpret_cast<const void*>(regs->ip), sizeof bytes);
    if (decode_instruction(in, bytes, sizeof bytes, INSN_MODE_64) < 0) vc_fail();
    if (in->emulate_prefix_size != 0 || in->rex_prefix.nbytes == 2 || in->vex_prefix.nbytes != 0) vc_fail();
}

// A 32-bit register as the instruction writes it: zero-extended, whatever
// the hypervisor put in the upper half.
uint64_t low32(const ghcb* g, uint32_t field) { return ghcb_get(g, field) & 0xffffffffull; }

bool has_rep_prefix(const insn* in) {
    const int n = in->prefixes.nbytes < 4 ? in->prefixes.nbytes : 4;
    for (int i = 0; i < n; ++i)
        if (in->prefixes.bytes[i] == 0xf2 || in->prefixes.bytes[i] == 0xf3) return true;
    return false;
}

void roundtrip_or_fail(ghcb* g, es_em_ctxt* ctxt, uint64_t exit_code, uint64_t info1, uint64_t info2) {
    if (ghcb_exit_roundtrip(g, ctxt, exit_code, info1, info2) != ES_OK) vc_fail();
}

// The instruction has to be the one the exit code names: 0F 31 for RDTSC, 0F 01 F9 for RDTSCP. The
// saved registers change only after the valid marks of all results were checked.
void vc_rdtsc(ghcb* g, es_em_ctxt* ctxt, const insn* in, uint64_t exit_code) {
    const bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    const uint8_t second = rdtscp ? 0x01 : 0x31;
    if (in->opcode.bytes[0] != 0x0f || in->opcode.bytes[1] != second) vc_fail();
    if (rdtscp && (!in->modrm.got || in->modrm.nbytes == 0 || in->modrm.bytes[0] != 0xf9)) vc_fail();
    roundtrip_or_fail(g, ctxt, exit_code, 0, 0);
    if (!ghcb_is_valid(g, GHCB_RAX) || !ghcb_is_valid(g, GHCB_RDX)) vc_fail();
    if (rdtscp && !ghcb_is_valid(g, GHCB_RCX)) vc_fail();
    pt_regs* regs = ctxt->regs;
    regs->ax = low32(g, GHCB_RAX);
    regs->dx = low32(g, GHCB_RDX);
    if (rdtscp) regs->cx = low32(g, GHCB_RCX);
}

void vc_cpuid(ghcb* g, es_em_ctxt* ctxt, const insn* in) {
    if (in->opcode.bytes[0] != 0x0f || in->opcode.bytes[1] != 0xa2) vc_fail();
    pt_regs* regs = ctxt->regs;
    cpuid_leaf leaf{static_cast<uint32_t>(regs->ax), static_cast<uint32_t>(regs->cx), 0, 0, 0, 0};
    const int r = cpuid_from_snp_table(g, ctxt, &leaf);
    if (r == 0) {
        regs->ax = leaf.eax;
        regs->bx = leaf.ebx;
        regs->cx = leaf.ecx;
        regs->dx = leaf.edx;
        return;
    }
    if (r != VC_EOPNOTSUPP) vc_fail();
    // No table: the lookup returned before using the GHCB, which is still
    // as the handler invalidated it.
    ghcb_set(g, GHCB_RAX, regs->ax);
    ghcb_set(g, GHCB_RCX, regs->cx);
    ghcb_set_xcr0(g);
    roundtrip_or_fail(g, ctxt, SVM_EXIT_CPUID, 0, 0);
    if (!ghcb_regs_valid(g)) vc_fail();
    regs->ax = low32(g, GHCB_RAX);
    regs->bx = low32(g, GHCB_RBX);
    regs->cx = low32(g, GHCB_RCX);
    regs->dx = low32(g, GHCB_RDX);
}

// Port I/O; false when a REP string transfer has elements left (ip stays).
bool vc_ioio(ghcb* g, es_em_ctxt* ctxt, const insn* in) {
    pt_regs* regs = ctxt->regs;
    const uint8_t op = in->opcode.bytes[0];
    const uint16_t port_dx = static_cast<uint16_t>(regs->dx);
    uint64_t info = 0;
    // Builds the exit information: direction and string bits, segment, and the port from bit 16
    // up. OUT DX, AL with DX = 0x3f8 gives 0x03f80000, then 0x10 for one byte and 0x200 for 64-bit
    // addresses: 0x03f80210.
    switch (op) {
        case 0x6c:
        case 0x6d: info = IOIO_TYPE_IN | IOIO_STR | IOIO_SEG_ES | uint64_t{port_dx} << 16; break;
        case 0x6e:
        case 0x6f: info = IOIO_STR | IOIO_SEG_DS | uint64_t{port_dx} << 16; break;
        // Only the immediate's first byte is the port: the decoder sign-extends the value, which
        // would turn port 0x80 into 0xffffff80.
        case 0xe4:
        case 0xe5: info = IOIO_TYPE_IN | uint64_t{static_cast<uint8_t>(in->immediate.bytes[0])} << 16; break;
        case 0xe6:
        case 0xe7: info = uint64_t{static_cast<uint8_t>(in->immediate.bytes[0])} << 16; break;
        case 0xec:
        case 0xed: info = IOIO_TYPE_IN | uint64_t{port_dx} << 16; break;
        case 0xee:
        case 0xef: info = uint64_t{port_dx} << 16; break;
        default: vc_fail();
    }
    uint32_t size;  // bytes
    if ((op & 1) == 0)
        size = 1;
    else
        size = in->opnd_bytes == 2 ? 2 : 4;
    info |= size == 1 ? IOIO_DATA_8 : size == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    if (in->addr_bytes == 2)
        info |= IOIO_ADDR_16;
    else if (in->addr_bytes == 4)
        info |= IOIO_ADDR_32;
    else if (in->addr_bytes == 8)
        info |= IOIO_ADDR_64;
    const bool rep = has_rep_prefix(in);
    if (rep) info |= IOIO_REP;
    const bool is_in = info & IOIO_TYPE_IN;
    const uint64_t mask = size == 4 ? 0xffffffffull : (uint64_t{1} << (size * 8)) - 1;

    if (!(info & IOIO_STR)) {
        // IN sends 0 and OUT only the operand's bytes, so the rest of RAX is not shown to the
        // hypervisor.
        ghcb_set(g, GHCB_RAX, is_in ? 0 : regs->ax & mask);
        roundtrip_or_fail(g, ctxt, SVM_EXIT_IOIO, info, 0);
        if (is_in) {
            if (!ghcb_is_valid(g, GHCB_RAX)) vc_fail();
            // IN to AL or AX keeps the rest of RAX; IN to EAX zero-extends,
            // as every 32-bit register write does.
            const uint64_t keep = size == 4 ? 0 : regs->ax & ~mask;
            regs->ax = keep | (ghcb_get(g, GHCB_RAX) & mask);
        }
        return true;
    }

    // The count and pointer registers are RCX, RSI and RDI, or ECX, ESI and
    // EDI with a 32-bit address size (0x67): only their address-size bits
    // name the elements and are counted or moved, so any count completes.
    const uint64_t address_mask = in->addr_bytes == 8 ? ~uint64_t{0} : in->addr_bytes == 4 ? 0xffffffffull : 0xffff;
    const uint64_t requested = rep ? regs->cx & address_mask : 1;
    // REP with a count of 0 moves nothing.
    if (requested == 0) return true;
    // One round trip moves at most a buffer full. With elements left, the false result keeps ip in
    // place and the instruction raises #VC again with the reduced count.
    const uint64_t capacity = sizeof g->shared_buffer / size;
    const uint64_t count = requested < capacity ? requested : capacity;
    const bool down = regs->flags & x86::FLAGS_DF;
    // A reference into the saved registers: element() reads it on each call, so it may be moved
    // only after the last copy.
    uint64_t& pointer = is_in ? regs->di : regs->si;
    auto element = [&](uint64_t i) {
        return reinterpret_cast<void*>((down ? pointer - i * size : pointer + i * size) & address_mask);
    };
    if (!is_in) {
        for (uint64_t i = 0; i < count; ++i) memcpy(g->shared_buffer + i * size, element(i), size);
    }
    ghcb_set(g, GHCB_SW_SCRATCH, reinterpret_cast<uintptr_t>(g->shared_buffer));
    roundtrip_or_fail(g, ctxt, SVM_EXIT_IOIO, info, count);
    if (is_in) {
        for (uint64_t i = 0; i < count; ++i) memcpy(element(i), g->shared_buffer + i * size, size);
    }
    // Wraps within the address size and keeps the register's upper bits: EDI 0xfffffffc moved up
    // by 8 becomes 4.
    const uint64_t moved = down ? pointer - count * size : pointer + count * size;
    pointer = (pointer & ~address_mask) | (moved & address_mask);
    if (!rep) return true;
    regs->cx = (regs->cx & ~address_mask) | ((regs->cx - count) & address_mask);
    return (regs->cx & address_mask) == 0;
}

}  // namespace

bool cpuid_leaf_indexed(uint32_t fn) {
    // Bit n of the constant stands for leaf n. Its low byte 0x90 has bits 4 and 7 set, so leaves 4
    // and 7 are indexed and leaf 1 is not; the bound keeps the shift below 64.
    if (fn <= 0x24) return (0x10e195a890ull >> fn) & 1;
    return fn == 0x8000001d;
}

int cpuid_via_msr_protocol(cpuid_leaf* leaf) {
    if (cpuid_leaf_indexed(leaf->fn) && leaf->subfn != 0) return VC_EINVAL;
    uint32_t* out[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    for (uint64_t reg = 0; reg < 4; ++reg) {
        // One exchange per register: leaf in bits 63 to 32, register number in bits 31 and 30, no
        // room for a subleaf. The value comes back in the upper half.
        const uint64_t resp = msr_protocol(uint64_t{leaf->fn} << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
        if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESP) return VC_EIO;
        *out[reg] = static_cast<uint32_t>(resp >> 32);
    }
    return 0;
}

void cpuid_via_hypervisor(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
    if (g == nullptr) {
        if (cpuid_via_msr_protocol(leaf) != 0) ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_cpuid_hypervisor_failed);
        return;
    }
    es_em_ctxt local{};
    if (ctxt == nullptr) ctxt = &local;
    // Wipes whatever request the page held, so this call must not fall between filling the GHCB
    // for another exit and making that exit.
    ghcb_invalidate(g);
    ghcb_set(g, GHCB_RAX, leaf->fn);
    ghcb_set(g, GHCB_RCX, leaf->subfn);
    ghcb_set_xcr0(g);
    if (ghcb_exit_roundtrip(g, ctxt, SVM_EXIT_CPUID, 0, 0) != ES_OK || !ghcb_regs_valid(g))
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_cpuid_hypervisor_failed);
    leaf->eax = static_cast<uint32_t>(ghcb_get(g, GHCB_RAX));
    leaf->ebx = static_cast<uint32_t>(ghcb_get(g, GHCB_RBX));
    leaf->ecx = static_cast<uint32_t>(ghcb_get(g, GHCB_RCX));
    leaf->edx = static_cast<uint32_t>(ghcb_get(g, GHCB_RDX));
}

int cpuid_from_snp_table(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
    const uint32_t count = snp_cpuid_copy.count;
    if (count == 0) return VC_EOPNOTSUPP;
    const bool indexed = cpuid_leaf_indexed(leaf->fn);
    const bool xsave_leaf = leaf->fn == 0xd && (leaf->subfn == 0 || leaf->subfn == 1);
    const snp_cpuid_fn* found = nullptr;
    for (uint32_t i = 0; i < count && i < SNP_CPUID_COUNT_MAX; ++i) {
        const snp_cpuid_fn& e = snp_cpuid_copy.fn[i];
        if (e.eax_in != leaf->fn) continue;
        if (indexed && e.ecx_in != leaf->subfn) continue;
        // Leaf 0xd entries are kept per XCR0 and XSS. A base entry (XCR0 1 or 3, XSS 0) serves,
        // since xsave_size works EBX out again for the features now enabled.
        if (xsave_leaf && ((e.xcr0_in != 1 && e.xcr0_in != 3) || e.xss_in != 0)) continue;
        found = &e;
        break;
    }
    if (found != nullptr) {
        leaf->eax = found->eax;
        leaf->ebx = found->ebx;
        leaf->ecx = found->ecx;
        leaf->edx = found->edx;
    } else {
        // A leaf without an entry reads as zero, but within the table's ranges it is still merged:
        // leaf 7 with CR4.PKE set returns ECX = 0x10.
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        if (!leaf_in_table_range(leaf->fn)) return 0;
    }
    return snp_table_merge(g, ctxt, leaf);
}

}  // namespace boot

using namespace boot;

// Works without a GHCB: the null arguments below send hypervisor questions through the MSR
// protocol. The bytes are compared directly, so a CPUID with prefixes is refused.
extern "C" void vc_early_handler(pt_regs* regs, uint64_t exit_code) {
    const auto* ip = reinterpret_cast<const uint8_t*>(regs->ip);
    if (exit_code != SVM_EXIT_CPUID || ip[0] != 0x0f || ip[1] != 0xa2) vc_fail();
    cpuid_leaf leaf{static_cast<uint32_t>(regs->ax), static_cast<uint32_t>(regs->cx), 0, 0, 0, 0};
    int r = cpuid_from_snp_table(nullptr, nullptr, &leaf);
    if (r == VC_EOPNOTSUPP) r = cpuid_via_msr_protocol(&leaf);
    if (r != 0) vc_fail();
    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
    // A guest that takes #VC runs under SEV, so answers denying it are refused: the highest
    // extended leaf must reach 0x8000001f, and that leaf's EAX bit 1 (SEV) must be set.
    if (leaf.fn == 0x80000000 && leaf.eax <= 0x8000001e) vc_fail();
    if (leaf.fn == 0x8000001f && !(leaf.eax & (1u << 1))) vc_fail();
    regs->ip += 2;
}

extern "C" void vc_exception_handler(pt_regs* regs, uint64_t exit_code) {
    if (active_ghcb == nullptr && !setup_ghcb_page()) vc_fail();
    ghcb* g = active_ghcb;
    // Clears the valid marks of the last exit, which could otherwise pass for this reply.
    ghcb_invalidate(g);
    es_em_ctxt ctxt{};
    ctxt.regs = regs;
    if (exit_code >= 0x40 && exit_code <= 0x5f) vc_fail();
    insn in{};
    decode_at_ip(regs, &in);
    bool complete = true;
    switch (exit_code) {
        case SVM_EXIT_RDTSC:
        case SVM_EXIT_RDTSCP: vc_rdtsc(g, &ctxt, &in, exit_code); break;
        case SVM_EXIT_CPUID: vc_cpuid(g, &ctxt, &in); break;
        case SVM_EXIT_IOIO: complete = vc_ioio(g, &ctxt, &in); break;
        default: vc_fail();
    }
    if (complete) regs->ip += in.length;
}
