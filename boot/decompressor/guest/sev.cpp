/*
 * Detects an AMD SEV guest early in boot, prepares what its SEV-ES and SEV-SNP modes need, and
 * carries out calls to the hypervisor and the SVSM. sev_guest_setup drives the detection: CPUID,
 * the blob with the SNP data, CPUID again, the status MSR, then protocol and feature checks, with
 * encryption_mask set last. Later calls use the protocol version and SVSM state it stored.
 * Requests travel either in the GHCB MSR itself or in a GHCB page whose address that MSR holds; a
 * failed setup check ends the guest.
 */
#include "decompressor/guest/sev.h"

#include "arch/cpu.h"
#include "arch/phys.h"
#include "boot/compiler.h"
#include "boot/setup_data.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/string.h"
#include "decompressor/tables/efi_tables.h"
#include "decompressor/tables/setup_data_walk.h"

namespace boot {

// Written by sev_guest_setup before the image copies itself and before the
// zero-initialised data is cleared, so all in initialised data.
// sev_status itself is defined with the memory acceptance (unaccepted.cpp).
BOOT_INIT_DATA uint64_t encryption_mask = 0;
BOOT_INIT_DATA snp_cpuid_table snp_cpuid_copy = {};
BOOT_INIT_DATA uint32_t snp_cpuid_std_max = 0;
BOOT_INIT_DATA uint32_t snp_cpuid_hyp_max = 0;
BOOT_INIT_DATA uint32_t snp_cpuid_ext_max = 0;
BOOT_INIT_DATA uint16_t ghcb_protocol_version = 0;
BOOT_INIT_DATA uint64_t svsm_caa_phys = 0;
BOOT_INIT_DATA svsm_ca* svsm_caa_ptr = nullptr;
BOOT_INIT_DATA uint8_t svsm_vmpl = 0;

// Used only after the zero-initialised data is cleared.
constinit ghcb* active_ghcb = nullptr;
// Page-aligned because the GHCB MSR and RMPADJUST both address a whole 4 KiB page.
alignas(4096) constinit ghcb boot_ghcb_page = {};

namespace {

constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t SNP_CPUID_COPY_SIZE = sizeof(snp_cpuid_table);

// CPUID reports SEV; *bit receives the encryption-bit position.
bool sev_cpuid_test(unsigned* bit) {
    // Leaf 0x8000001f may be read only if the highest extended leaf reaches it; otherwise its
    // answer means nothing.
    if (arch::cpuid(0x80000000, 0).eax <= 0x8000001e) return false;
    const arch::cpuid_result r = arch::cpuid(CPUID_SEV_LEAF, 0);
    // EAX bit 1 reports SEV, and EBX bits 5:0 give the position of the encryption bit in a
    // page-table entry.
    if ((r.eax & 2) == 0) return false;
    *bit = r.ebx & 0x3f;
    return true;
}

// The blob's address: the firmware's configuration table first, then the
// first cc_setup_data record of the loader's chain.
uint64_t find_cc_blob(const boot_params* bp) {
    uint64_t table = 0;
    uint32_t count = 0;
    // A failed lookup is no error: without UEFI tables the search goes on in the setup_data chain.
    if (efi_config_table_location(bp, &table, &count) == 0) {
        const uint64_t blob = efi_find_config_entry(bp, table, count, efi::cc_blob_table_guid);
        if (blob != 0) return blob;
    }
    for (setup_data_walk w(bp->hdr.setup_data); w.node != 0;) {
        const setup_data header = arch::phys_read<setup_data>(w.node);
        if (header.type == SETUP_CC_BLOB)
            return arch::phys_read<uint32_t>(w.node + offsetof(cc_setup_data, cc_blob_address));
        w.advance(header.next);
    }
    return 0;
}

// SNP set-up from the blob: the CPUID table copy and, below VMPL 0, the SVSM.
void snp_init_from_blob(uint64_t blob_address) {
    const cc_blob_sev_info blob = arch::phys_read<cc_blob_sev_info>(blob_address);
    // The magic is checked before any address in the blob is followed.
    if (blob.magic != CC_BLOB_SEV_HDR_MAGIC) ghcb_msr_terminate(SEV_TERM_SET_GEN, term_snp_unsupported);

    if (blob.cpuid_phys == 0 || blob.cpuid_len < PAGE_4K)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_cpuid_table_invalid);
    const uint32_t count = arch::phys_read<uint32_t>(blob.cpuid_phys);
    if (count == 0 || count > SNP_CPUID_COUNT_MAX) ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_cpuid_table_invalid);
    memcpy(&snp_cpuid_copy, arch::phys_ptr(blob.cpuid_phys, SNP_CPUID_COPY_SIZE), SNP_CPUID_COPY_SIZE);

    // EAX of the first leaf in each CPUID range holds the highest leaf of that range; the three
    // limits are kept for the standard, hypervisor and extended ranges.
    for (uint32_t i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_fn& fn = snp_cpuid_copy.fn[i];
        if (fn.eax_in == 0)
            snp_cpuid_std_max = fn.eax;
        else if (fn.eax_in == 0x40000000)
            snp_cpuid_hyp_max = fn.eax;
        else if (fn.eax_in == 0x80000000)
            snp_cpuid_ext_max = fn.eax;
    }

    // The rest concerns the SVSM, which runs at VMPL 0 and so exists only when this guest does
    // not.
    if (running_at_vmpl0()) return;

    if (blob.secrets_phys == 0 || blob.secrets_len != PAGE_4K)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_secrets_page_invalid);
    if (arch::phys_read<uint64_t>(blob.secrets_phys + SNP_SECRETS_SVSM_SIZE) == 0)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_svsm_absent);
    const uint8_t vmpl = arch::phys_read<uint8_t>(blob.secrets_phys + SNP_SECRETS_SVSM_GUEST_VMPL);
    // RMPADJUST has just shown that the guest is not at VMPL 0, so a secrets page that says 0
    // contradicts it.
    if (vmpl == 0) ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_svsm_vmpl_zero);
    svsm_vmpl = vmpl;
    const uint64_t caa = arch::phys_read<uint64_t>(blob.secrets_phys + SNP_SECRETS_SVSM_CAA);
    if ((caa & (PAGE_4K - 1)) != 0) ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_svsm_caa_unaligned);
    svsm_caa_phys = caa;
    svsm_caa_ptr = static_cast<svsm_ca*>(arch::phys_ptr(caa, sizeof(svsm_ca)));

    // Leaf 0x8000001f EAX bit 28: an SVSM is present.
    for (uint32_t i = 0; i < snp_cpuid_copy.count; ++i)
        if (snp_cpuid_copy.fn[i].eax_in == CPUID_SEV_LEAF) snp_cpuid_copy.fn[i].eax |= 1u << 28;
}

// The answer holds the host's highest version in bits 63:48 and its lowest in bits 47:32. That
// range must overlap GHCB_PROTOCOL_MIN to GHCB_PROTOCOL_MAX, and the highest version common to
// both is taken.
void negotiate_ghcb_protocol() {
    const uint64_t resp = msr_protocol(GHCB_MSR_SEV_INFO_REQ);
    const uint64_t highest = resp >> 48;
    const uint64_t lowest = (resp >> 32) & 0xffff;
    if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_SEV_INFO_RESP || highest < GHCB_PROTOCOL_MIN ||
        lowest > GHCB_PROTOCOL_MAX)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, term_protocol_range);
    ghcb_protocol_version = static_cast<uint16_t>(highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX);
}

void check_snp_platform() {
    // The version is still 0 if negotiation did not run, so an SNP status without SEV-ES ends here
    // as well.
    if (ghcb_protocol_version < 2) ghcb_msr_terminate(SEV_TERM_SET_GEN, term_snp_unsupported);
    const uint64_t resp = msr_protocol(GHCB_MSR_HV_FT_REQ);
    const uint64_t features = resp >> 12;
    if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FT_RESP || (features & GHCB_HV_FT_SNP) == 0)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, term_snp_unsupported);
    // Below VMPL 0 the guest needs an SVSM, recorded by snp_init_from_blob, and a host that can
    // switch between VMPLs. With no blob svsm_vmpl is still 0 and the guest terminates.
    if (!running_at_vmpl0() && (svsm_vmpl == 0 || (features & GHCB_HV_FT_MULTI_VMPL) == 0))
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_vmpl_not_zero);
}

// sw_exit_info_2 names a #GP or #UD exception (event-injection format).
bool hypervisor_exception(uint64_t info2) {
    // Bits 7:0 are the vector, 10:8 the type (3 is an exception), 11 marks an error code and 31 a
    // valid event. 0x80000b0d is thus a #GP with an error code.
    const uint64_t vector = info2 & 0xff;
    const uint64_t type = (info2 >> 8) & 7;
    return (info2 & (1u << 31)) != 0 && (vector == 13 || vector == 6) && type == 3;
}

// The SVSM answered "incomplete" or "busy": the call is issued again.
bool svsm_retry(uint64_t rax_out) { return rax_out == SVSM_ERR_INCOMPLETE || rax_out == SVSM_ERR_BUSY; }

// The answers go to the separate _out fields, so the inputs survive and a retry can issue the same
// call again.
void svsm_exchange(svsm_call* call) {
    arch::svsm_regs regs{call->rax, call->rcx, call->rdx, call->r8, call->r9};
    // Set before the exit: the SVSM clears it when it takes the call, and the caller reads a flag
    // still set as a call never handled.
    call->caa->call_pending = 1;
    arch::vmgexit_svsm(&regs);
    call->rax_out = regs.rax;
    call->rcx_out = regs.rcx;
    call->rdx_out = regs.rdx;
    call->r8_out = regs.r8;
    call->r9_out = regs.r9;
}

}  // namespace

// RMPADJUST of the boot GHCB page towards VMPL 1 succeeds only at VMPL 0.
bool running_at_vmpl0() { return arch::rmpadjust(ghcb_address(&boot_ghcb_page), 0, 1) == 0; }

// The response replaces the request in the MSR, so a GHCB address held there is lost and must be
// written again before the page is used.
uint64_t msr_protocol(uint64_t request) {
    arch::write_msr(x86::MSR_GHCB, request);
    arch::vmgexit();
    return arch::read_msr(x86::MSR_GHCB);
}

// With the valid bits cleared, values left from an earlier exit no longer count as input.
void ghcb_invalidate(ghcb* g) {
    g->save.quad[GHCB_SW_EXIT_CODE / 8] = 0;
    memset(g->save.valid_bitmap, 0, sizeof g->save.valid_bitmap);
}

void ghcb_msr_terminate(uint32_t set, uint32_t code) {
    // The set goes in bits 15:12 and the code in bits 23:16: set 1 with code 2 adds 0x21000 to the
    // request.
    arch::write_msr(x86::MSR_GHCB, GHCB_MSR_TERM_REQ | uint64_t{set & 0xf} << 12 | uint64_t{code & 0xff} << 16);
    arch::vmgexit();
    // Keeps the CPU here should the host resume the guest in spite of the request.
    for (;;) arch::hlt();
}

uint64_t read_sev_status() {
    unsigned bit;
    // The MSR is read only after CPUID reports SEV, since reading it on a processor without it
    // raises #GP.
    return sev_cpuid_test(&bit) ? arch::read_msr(x86::MSR_SEV_STATUS) : 0;
}

// The mask applies to SNP guests alone; other guests get 0 whatever bits they have set.
uint64_t unsupported_snp_bits(uint64_t status) {
    return (status & x86::SEV_STATUS_SNP) != 0 ? status & SNP_UNSUPPORTED_MASK : 0;
}

void sev_guest_setup(boot_params* bp) {
    // Done before the first return, so a value left by the loader does not survive on a machine
    // without SEV either.
    if (bp != nullptr) bp->cc_blob_address = 0;

    unsigned bit;
    if (!sev_cpuid_test(&bit)) return;

    bool snp_from_blob = false;
    if (bp != nullptr) {
        const uint64_t blob = find_cc_blob(bp);
        if (blob != 0) {
            snp_init_from_blob(blob);
            bp->cc_blob_address = static_cast<uint32_t>(blob);
            snp_from_blob = true;
        }
    }

    // Under SEV-ES this CPUID is answered by the #VC handler, from the
    // copied table once there is one.
    if (!sev_cpuid_test(&bit)) {
        if (snp_from_blob) fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
        return;
    }

    sev_status = arch::read_msr(x86::MSR_SEV_STATUS);
    if ((sev_status & x86::SEV_STATUS_SEV) == 0) return;
    // Negotiation comes before check_snp_platform, which depends on the version stored here.
    if (sev_status & x86::SEV_STATUS_ES) negotiate_ghcb_protocol();
    if (sev_status & x86::SEV_STATUS_SNP)
        check_snp_platform();
    else if (snp_from_blob)
        fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    // Uses the position from the second CPUID query and is reached only after the checks above; on
    // the early returns the mask stays 0. Position 51 gives 1 << 51.
    encryption_mask = uint64_t{1} << bit;
}

// Does not clear the valid bitmap, so registers the caller has already put in the GHCB go out with
// this exit; stale ones must be invalidated by the caller beforehand.
es_result ghcb_exit_roundtrip(ghcb* g, es_em_ctxt* ctxt, uint64_t exit_code, uint64_t exit_info_1,
                              uint64_t exit_info_2) {
    g->ghcb_usage = 0;
    g->protocol_version = ghcb_protocol_version;
    ghcb_set(g, GHCB_SW_EXIT_CODE, exit_code);
    ghcb_set(g, GHCB_SW_EXIT_INFO_1, exit_info_1);
    ghcb_set(g, GHCB_SW_EXIT_INFO_2, exit_info_2);
    arch::write_msr(x86::MSR_GHCB, ghcb_address(g));
    arch::vmgexit();

    // The low half of exit info 1 is the host's verdict: 0 for success, 1 for an exception to
    // raise in the guest. ES_EXCEPTION is returned only if the event is a well-formed #GP or #UD;
    // other answers become ES_VMM_ERROR.
    const uint32_t answer = static_cast<uint32_t>(ghcb_get(g, GHCB_SW_EXIT_INFO_1));
    if (answer == 0) return ES_OK;
    const uint64_t info2 = ghcb_get(g, GHCB_SW_EXIT_INFO_2);
    if (answer == 1 && hypervisor_exception(info2)) {
        ctxt->fi.vector = info2 & 0xff;
        // Without bit 11 the error code in ctxt is left as it was.
        if (info2 & (1u << 11)) ctxt->fi.error_code = info2 >> 32;
        return ES_EXCEPTION;
    }
    return ES_VMM_ERROR;
}

// Returns 0 on success and -22 on failure. Goes through the active GHCB if there is one, otherwise
// through the MSR protocol, and picks the road afresh on each retry.
int svsm_request(svsm_call* call) {
    for (;;) {
        if (ghcb* g = active_ghcb) {
            // Repeated for each attempt, because the last exit left its answers in the exit-info
            // fields.
            ghcb_invalidate(g);
            g->ghcb_usage = 0;
            g->protocol_version = ghcb_protocol_version;
            ghcb_set(g, GHCB_SW_EXIT_CODE, SVM_VMGEXIT_SNP_RUN_VMPL);
            ghcb_set(g, GHCB_SW_EXIT_INFO_1, 0);
            ghcb_set(g, GHCB_SW_EXIT_INFO_2, 0);
            arch::write_msr(x86::MSR_GHCB, ghcb_address(g));
            svsm_exchange(call);
            // Reads and clears the flag in one step, leaving it clear for the next call.
            if (__atomic_exchange_n(&call->caa->call_pending, 0, __ATOMIC_SEQ_CST) != 0) return -22;
            const uint32_t answer = static_cast<uint32_t>(ghcb_get(g, GHCB_SW_EXIT_INFO_1));
            if (answer == 0) {
                if (svsm_retry(call->rax_out)) continue;
                return call->rax_out == 0 ? 0 : -22;
            }
            if (answer == 1 && hypervisor_exception(ghcb_get(g, GHCB_SW_EXIT_INFO_2)))
                fatal_error_format("SNP: Hypervisor requested exception\n");
            return -22;
        }

        // The MSR carries the request and the answer on this road, so its old content is put back,
        // after the answer has been read.
        const uint64_t saved = arch::read_msr(x86::MSR_GHCB);
        arch::write_msr(x86::MSR_GHCB, GHCB_MSR_VMPL_REQ);  // target VMPL 0 in bits 39:32
        svsm_exchange(call);
        const uint8_t pending = __atomic_exchange_n(&call->caa->call_pending, 0, __ATOMIC_SEQ_CST);
        const uint64_t resp = arch::read_msr(x86::MSR_GHCB);
        arch::write_msr(x86::MSR_GHCB, saved);
        // The upper 32 bits of the response are the host's error code. The SVSM's own result
        // counts only if the host did run it.
        if (pending != 0 || (resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_VMPL_RESP || (resp >> 32) != 0) return -22;
        if (svsm_retry(call->rax_out)) continue;
        return call->rax_out == 0 ? 0 : -22;
    }
}

}  // namespace boot
