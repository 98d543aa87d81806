// Miscellaneous exports of the kernel proper used by the modules: locking,
// randomness, rescheduling, strings and integer power. Stand-in declarations;
// the hosted loader (tests/modhost) provides the definitions.
#pragma once
#include "kernel/types.h"

// Reader-writer semaphore; its contents belong to the kernel.
struct rw_semaphore {
    u64 opaque[8];
};
static_assert(sizeof(rw_semaphore) == 64);

extern "C" {
extern rw_semaphore pernet_ops_rwsem;
void down_write(rw_semaphore *sem);
void up_write(rw_semaphore *sem);

void get_random_bytes(void *buf, kernel_size_t len);

// Voluntary rescheduling point, reached through the kernel's static call.
void __SCT__cond_resched(void);

kernel_ssize_t sized_strscpy(char *dest, const char *src, kernel_size_t count);

u64 int_pow(u64 base, unsigned int exp);

[[noreturn]] void __stack_chk_fail(void);
}

static inline void cond_resched(void) { __SCT__cond_resched(); }

#define strscpy(dest, src, count) sized_strscpy((dest), (src), (count))
