// Basic types and section markers of the kernel proper as its modules see them.
// Stand-in for the kernel proper's own headers: the layouts here are the ones
// the hosted loader (tests/modhost) implements.
#pragma once

typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
typedef __UINT64_TYPE__ u64;
typedef __INT8_TYPE__ s8;
typedef __INT16_TYPE__ s16;
typedef __INT32_TYPE__ s32;
typedef __INT64_TYPE__ s64;
typedef __SIZE_TYPE__ kernel_size_t;
typedef __PTRDIFF_TYPE__ kernel_ssize_t;

// Doubly linked list node of the kernel's lists.
struct list_head {
    list_head *next;
    list_head *prev;
};
static_assert(sizeof(list_head) == 16);

// Lock-class key: identity of a lock class, only its address matters.
struct lock_class_key {
    u64 reserved;
};
static_assert(sizeof(lock_class_key) == 8);

// Section markers, for module code only (the names clash with hosted headers).
#if !__STDC_HOSTED__
#define __init __attribute__((section(".init.text")))
#define __exit __attribute__((section(".exit.text"), used))
#define __read_mostly __attribute__((section(".data..read_mostly")))
#endif

#define EINVAL 22
#define ENOMEM 12
#define EEXIST 17
#define ENOENT 2
#define ENOSPC 28
#define EADDRNOTAVAIL 99
