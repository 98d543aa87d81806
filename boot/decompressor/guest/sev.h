#pragma once
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/ghcb.h"
#include "decompressor/early_exceptions.h"
#include "decompressor/guest/sev_operations.h"
#include "efi/guids.h"
#include "efi/types.h"
#include "x86/registers.h"

// SEV guest set-up (SEV, SEV-ES, SEV-SNP) and the GHCB protocol: the MSR
// protocol, the boot GHCB page, GHCB exits and SVSM calls.

namespace boot {

// SEV status bits other than 0, 1, 2, 7, 8, 9, 14 and 17 (x86::MSR_SEV_STATUS).
inline constexpr uint64_t SNP_UNSUPPORTED_MASK = 0xfffffffffffdbc78ull;

// GHCB MSR-protocol codes and exit codes: boot/ghcb.h.
// Hypervisor feature bits (response bits 63:12).
inline constexpr uint64_t GHCB_HV_FT_SNP = 1u << 0;
inline constexpr uint64_t GHCB_HV_FT_MULTI_VMPL = 1u << 5;

inline constexpr uint16_t GHCB_PROTOCOL_MIN = 1;
inline constexpr uint16_t GHCB_PROTOCOL_MAX = 2;

inline constexpr uint64_t PAGE_4K = 4096;

// One MSR-protocol request: the response read back from the GHCB MSR.
[[nodiscard]] uint64_t msr_protocol(uint64_t request);

// Whether the guest runs at VMPL 0 (an RMPADJUST probe on the boot GHCB
// page, which changes nothing that VMPL 0 uses).
[[nodiscard]] bool running_at_vmpl0();

// Termination reasons: (reason set, code).
inline constexpr uint32_t SEV_TERM_SET_GEN = 0;
inline constexpr uint32_t SEV_TERM_SET_BOOT = 1;
enum : uint32_t {
    term_general = 0,          // set 0
    term_protocol_range = 1,   // set 0
    term_snp_unsupported = 2,  // set 0
};
enum : uint32_t {
    term_ghcb_registration = 0,  // set 1, and the rest
    term_page_state_change = 1,
    term_page_validation = 2,
    term_vmpl_not_zero = 3,
    term_cpuid_table_invalid = 4,
    term_cpuid_hypervisor_failed = 5,
    term_secrets_page_invalid = 6,
    term_svsm_absent = 7,
    term_svsm_vmpl_zero = 8,
    term_svsm_caa_unaligned = 9,
};

// GHCB save area: register quadwords, then the valid bitmap, as the
// hypervisor reads them. Field offsets in bytes.
struct ghcb_save_area {
    uint64_t quad[126];
    uint8_t valid_bitmap[16];
    uint8_t reserved[8];
};
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(offsetof(ghcb_save_area, valid_bitmap) == 0x3f0);

inline constexpr uint32_t GHCB_RAX = 0x1f8;
inline constexpr uint32_t GHCB_RCX = 0x308;
inline constexpr uint32_t GHCB_RDX = 0x310;
inline constexpr uint32_t GHCB_RBX = 0x318;
inline constexpr uint32_t GHCB_SW_EXIT_CODE = 0x390;
inline constexpr uint32_t GHCB_SW_EXIT_INFO_1 = 0x398;
inline constexpr uint32_t GHCB_SW_EXIT_INFO_2 = 0x3a0;
inline constexpr uint32_t GHCB_SW_SCRATCH = 0x3a8;
inline constexpr uint32_t GHCB_XCR0 = 0x3e8;

// GHCB page.
struct ghcb {
    ghcb_save_area save;
    uint8_t reserved_save[0x800 - sizeof(ghcb_save_area)];
    uint8_t shared_buffer[2032];
    uint8_t reserved_1[10];
    uint16_t protocol_version;
    uint32_t ghcb_usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);

// Save-area field at byte offset `field`: value, validity, and setting
// (which marks it valid).
[[nodiscard]] inline uint64_t ghcb_get(const ghcb* g, uint32_t field) { return g->save.quad[field / 8]; }
[[nodiscard]] inline bool ghcb_is_valid(const ghcb* g, uint32_t field) {
    const uint32_t bit = field / 8;
    return (g->save.valid_bitmap[bit / 8] >> (bit % 8)) & 1;
}
inline void ghcb_set(ghcb* g, uint32_t field, uint64_t value) {
    const uint32_t bit = field / 8;
    g->save.quad[bit] = value;
    g->save.valid_bitmap[bit / 8] = static_cast<uint8_t>(g->save.valid_bitmap[bit / 8] | (1u << (bit % 8)));
}
// The GHCB's address for the hypervisor (memory is identity-mapped).
inline uint64_t ghcb_address(const ghcb* g) { return reinterpret_cast<uintptr_t>(g); }

// sw_exit_code := 0 and every field invalid.
void ghcb_invalidate(ghcb* g);

// Confidential-computing blob.
inline constexpr uint32_t CC_BLOB_SEV_HDR_MAGIC = 0x45444d41;  // "AMDE"
struct cc_blob_sev_info {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved;
    uint64_t secrets_phys;
    uint32_t secrets_len;
    uint32_t rsvd1;
    uint64_t cpuid_phys;
    uint32_t cpuid_len;
    uint32_t rsvd2;
};
static_assert(sizeof(cc_blob_sev_info) == 40);
static_assert(offsetof(cc_blob_sev_info, secrets_phys) == 8);
static_assert(offsetof(cc_blob_sev_info, secrets_len) == 16);
static_assert(offsetof(cc_blob_sev_info, cpuid_phys) == 24);
static_assert(offsetof(cc_blob_sev_info, cpuid_len) == 32);

// The fields of the SNP secrets page that are read.
inline constexpr uint64_t SNP_SECRETS_SVSM_SIZE = 0x148;
inline constexpr uint64_t SNP_SECRETS_SVSM_CAA = 0x150;
inline constexpr uint64_t SNP_SECRETS_SVSM_GUEST_VMPL = 0x15c;

// SNP CPUID page.
inline constexpr uint32_t SNP_CPUID_COUNT_MAX = 64;
struct snp_cpuid_fn {
    uint32_t eax_in;
    uint32_t ecx_in;
    uint64_t xcr0_in;
    uint64_t xss_in;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    uint64_t __reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(offsetof(snp_cpuid_fn, eax) == 24);
struct snp_cpuid_table {
    uint32_t count;
    uint32_t __reserved1;
    uint64_t __reserved2;
    snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(offsetof(snp_cpuid_table, fn) == 16);

// SVSM calling area.
struct svsm_ca {
    uint8_t call_pending;
    uint8_t mem_available;
    uint8_t rsvd1[6];
    uint8_t svsm_buffer[4088];
};
static_assert(sizeof(svsm_ca) == 4096);
static_assert(offsetof(svsm_ca, svsm_buffer) == 8);

// One SVSM request: inputs, then the registers as returned.
struct svsm_call {
    svsm_ca* caa;
    uint64_t rax, rcx, rdx, r8, r9;
    uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};
inline constexpr uint64_t SVSM_ERR_INCOMPLETE = 0x80000000;
inline constexpr uint64_t SVSM_ERR_BUSY = 0x80000007;

enum es_result : int {
    ES_OK = 0,
    ES_UNSUPPORTED = 1,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
    ES_RETRY = 5,
};

struct es_fault_info {
    uint64_t vector;
    uint64_t error_code;
    uint64_t cr2;
};

// #VC emulation context: the interrupted registers and the exception the
// hypervisor reported. The handler keeps the decoded instruction beside
// it, not in it.
struct es_em_ctxt {
    pt_regs* regs;
    es_fault_info fi;
};

// State of the SEV guest; all but active_ghcb and boot_ghcb_page survive
// the image's copy and the clearing of its zero-initialised data.
extern snp_cpuid_table snp_cpuid_copy;
extern uint32_t snp_cpuid_std_max, snp_cpuid_hyp_max, snp_cpuid_ext_max;
extern uint16_t ghcb_protocol_version;
extern uint64_t svsm_caa_phys;
extern svsm_ca* svsm_caa_ptr;
extern uint8_t svsm_vmpl;
extern ghcb* active_ghcb;
extern ghcb boot_ghcb_page;
extern "C" uint64_t encryption_probe_word;  // defined by the head code

void sev_guest_setup(boot_params* bp);
[[nodiscard]] uint64_t read_sev_status();
[[nodiscard]] uint64_t unsupported_snp_bits(uint64_t status);
[[noreturn]] void ghcb_msr_terminate(uint32_t set, uint32_t code);
[[nodiscard]] bool setup_ghcb_page();
[[nodiscard]] es_result ghcb_exit_roundtrip(ghcb* g, es_em_ctxt* ctxt, uint64_t exit_code, uint64_t exit_info_1,
                                            uint64_t exit_info_2);
// 0, or -22 for a refused or failed call.
[[nodiscard]] int svsm_request(svsm_call* call);
[[nodiscard]] uint64_t verify_encryption_bit(uint64_t top_table);

// Fills the instruction decoder's pointer tables; the GHCB set-up runs it
// before the first decode.
void insn_tables_fill();

}  // namespace boot
