// Stand-in for the kernel proper as loaded modules see it: CPUs with per-CPU
// areas reached through the GS base, the exported symbols with their
// addresses and checksums, and the small services the modules call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/types.h"

namespace modhost {

constexpr int max_cpus = 16;

// Points the calling thread's GS base at the per-CPU area of `cpu`. Every
// thread must do this before it enters module code; only one thread may use
// a CPU at a time.
void cpu_enter(int cpu);
// The CPU of the calling thread, entering CPU 0 when it has none yet.
int current_cpu();
// Runs fn on a new thread that is CPU `cpu`, and waits for it.
void run_on_cpu(int cpu, const std::function<void()> &fn);

// Per-CPU allocations: the result is an offset valid in every CPU's area.
void *alloc_percpu(size_t size, size_t align);
void free_percpu(void *pcpu);
void *per_cpu_ptr(void *pcpu, int cpu);

// Looks up an export of the kernel proper (and of "kunit" while it is
// loaded). Returns false for an unknown name.
bool find_export(std::string_view name, uint64_t &address);
void set_kunit_exports(bool available);

// int_pow as exported; tests can swap in another implementation.
using int_pow_fn = u64 (*)(u64 base, unsigned int exp);
u64 reference_int_pow(u64 base, unsigned int exp);
void set_int_pow(int_pow_fn fn);

// The function a static-call trampoline calls, for the loader to call it
// directly; false when the address is no trampoline.
bool static_call_target(uint64_t trampoline, uint64_t &function);

// Called by the stand-in functions that module code calls (consume_skb,
// __rtnl_link_register) with their caller's place: the return address into
// the caller, its stack pointer after the return and its frame pointer.
using caller_probe = std::function<void(uint64_t ip, uint64_t sp, uint64_t bp)>;
void set_caller_probe(caller_probe probe);
void report_caller(const void *frame_address);

// Counts of the voluntary rescheduling point.
uint64_t resched_count();

}  // namespace modhost
