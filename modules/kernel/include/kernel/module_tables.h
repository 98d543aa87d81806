// Tables that the module build adds to every module and that the module
// loader reads at load time: trace and patch sites, return, call and
// static-call sites, and the unwinder tables. Every entry that names code is
// a relocation against the module's own text.
#pragma once
#include "kernel/types.h"

// "__mcount_loc": u64 address of each function's trace call, a 5-byte
// `call __fentry__` (e8 rel32) that the loader turns into a 5-byte no-op.
constexpr unsigned fentry_call_size = 5;
constexpr u8 fentry_nop[fentry_call_size] = {0x0f, 0x1f, 0x44, 0x00, 0x00};

// "__patchable_function_entries": u64 address of each function's padding,
// function_padding_bytes one-byte no-ops right before its entry.
constexpr unsigned function_padding_bytes = 16;
constexpr u8 padding_nop = 0x90;

// ".return_sites" and ".call_sites": s32 offset from the entry to the
// instruction (a jump to the return thunk, a direct call).
using code_site = s32;
static_assert(sizeof(code_site) == 4);

// ".static_call_sites": one call through a static-call trampoline.
struct static_call_site {
    s32 addr;  // offset from this field to the call instruction
    s32 key;   // offset from this field to the key, with the flags below added
};
static_assert(sizeof(static_call_site) == 8);
static_assert(__builtin_offsetof(static_call_site, key) == 4);
constexpr s32 static_call_site_tail = 1;   // a tail call (jmp), not a call
constexpr s32 static_call_site_tramp = 2;  // key names the trampoline, not the key record
constexpr s32 static_call_site_flags = 3;

// ".orc_unwind_ip": s32 offset from the entry to an instruction address,
// sorted within each text section; ".orc_unwind" holds, at the same index,
// the rule that is valid from that address up to the next entry.
using orc_ip = s32;
static_assert(sizeof(orc_ip) == 4);

// How to find the caller's stack pointer (CFA = register + sp_offset, the
// return address just below it) and frame pointer (unchanged, or saved at
// CFA + bp_offset).
struct [[gnu::packed]] orc_entry {
    s16 sp_offset;
    s16 bp_offset;
    u16 info;  // sp register bits 0-3, bp register bits 4-7, type bits 8-10, signal bit 11
};
static_assert(sizeof(orc_entry) == 6);
static_assert(__builtin_offsetof(orc_entry, info) == 4);

constexpr u16 orc_sp_reg_shift = 0, orc_bp_reg_shift = 4, orc_type_shift = 8;
constexpr u16 orc_reg_mask = 0xf, orc_type_mask = 0x7;
constexpr u16 orc_signal = 1u << 11;

// Registers of an entry.
constexpr u16 orc_reg_undefined = 0;  // sp: no rule; bp: unchanged
constexpr u16 orc_reg_prev_sp = 1;    // bp: saved at CFA + bp_offset
constexpr u16 orc_reg_bp = 4;
constexpr u16 orc_reg_sp = 5;

// Types of an entry.
constexpr u16 orc_type_undefined = 0;  // no rule: the unwind stops here
constexpr u16 orc_type_end_of_stack = 1;
constexpr u16 orc_type_call = 2;  // a normal frame: return address at CFA - 8

constexpr u16 orc_info(u16 sp_reg, u16 bp_reg, u16 type) {
    return u16(sp_reg << orc_sp_reg_shift | bp_reg << orc_bp_reg_shift | type << orc_type_shift);
}
constexpr u16 orc_sp_reg(const orc_entry &e) { return (e.info >> orc_sp_reg_shift) & orc_reg_mask; }
constexpr u16 orc_bp_reg(const orc_entry &e) { return (e.info >> orc_bp_reg_shift) & orc_reg_mask; }
constexpr u16 orc_type(const orc_entry &e) { return (e.info >> orc_type_shift) & orc_type_mask; }

// ".orc_header": identifier of the table format, the SHA-1 digest of this
// header, which the build computes and hands to both the module build and
// the loader.
constexpr unsigned orc_header_size = 20;
