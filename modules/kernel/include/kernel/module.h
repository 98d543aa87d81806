// The module record, parameter records and module declarations.
#pragma once
#include "kernel/types.h"

struct kernel_param;
struct kunit_suite;

// Operations of a parameter type.
struct kernel_param_ops {
    u32 flags;
    u32 reserved;
    int (*set)(const char *val, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};
static_assert(sizeof(kernel_param_ops) == 32);

// One module parameter, kept in "__param".
struct kernel_param {
    const char *name;
    struct module *mod;
    const kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    u32 reserved;
    void *arg;
};
static_assert(sizeof(kernel_param) == 40);
static_assert(__builtin_offsetof(kernel_param, ops) == 16);
static_assert(__builtin_offsetof(kernel_param, perm) == 24);
static_assert(__builtin_offsetof(kernel_param, level) == 26);
static_assert(__builtin_offsetof(kernel_param, arg) == 32);

constexpr unsigned module_name_len = 56;

// The module record, in ".gnu.linkonce.this_module". The module build fills
// only name, init and exit; the loader owns the rest.
struct module {
    u32 state;
    u32 reserved0;
    list_head list;
    char name[module_name_len];
    const void *syms;
    const u32 *crcs;
    u32 num_syms;
    u32 num_kp;
    kernel_param *kp;
    int (*init)(void);
    void *mem_base;
    u64 mem_size;
    char *args;
    void *percpu;
    u32 percpu_size;
    u32 num_kunit_suites;
    kunit_suite **kunit_suites;
    list_head source_list;
    list_head target_list;
    void (*exit)(void);
    u32 refcnt;
    u32 taints;
    u64 reserved1[5];
};
static_assert(sizeof(module) == 256);
static_assert(__builtin_offsetof(module, list) == 8);
static_assert(__builtin_offsetof(module, name) == 24);
static_assert(__builtin_offsetof(module, kp) == 104);
static_assert(__builtin_offsetof(module, init) == 112);
static_assert(__builtin_offsetof(module, kunit_suites) == 160);
static_assert(__builtin_offsetof(module, exit) == 200);

extern "C" {
extern module __this_module;
extern const kernel_param_ops param_ops_int;
}
#define THIS_MODULE (&__this_module)

// ".modinfo" entries, emitted in source order.
#define MODULE_INFO(tag, info) asm(".pushsection .modinfo,\"a\"\n\t.asciz \"" #tag "=" info "\"\n\t.popsection")
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_PARM_DESC(var, text) MODULE_INFO(parm, #var ":" text)

// A module parameter: its record in "__param" and its "parmtype" entry.
#define module_param(var, type, permission)                                                                            \
    static const char __param_str_##var[] asm("__param_str_" #var) = #var;                                             \
    extern "C" __attribute__((section("__param"), used, aligned(8))) const kernel_param __param_##var = {              \
        __param_str_##var, THIS_MODULE, &param_ops_##type, (permission), -1, 0, 0, &(var)};                            \
    MODULE_INFO(parmtype, #var ":" #type)

// Init and exit functions under their global names; their addresses are also
// kept in ".init.data" and ".exit.data".
#define module_init(fn)                                                                                                \
    extern "C" int init_module(void) __attribute__((alias(#fn)));                                                      \
    static int (*const __initcall_##fn)(void) __attribute__((section(".init.data"), used)) = fn
#define module_exit(fn)                                                                                                \
    extern "C" void cleanup_module(void) __attribute__((alias(#fn)));                                                  \
    static void (*const __exitcall_##fn)(void) __attribute__((section(".exit.data"), used)) = fn
