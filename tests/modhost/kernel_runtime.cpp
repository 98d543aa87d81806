#include "kernel_runtime.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/kernel.h"
#include "kernel/kunit.h"
#include "kernel/module.h"
#include "kernel/netdevice.h"
#include "kunit_runtime.h"

namespace modhost {
namespace {

constexpr int arch_set_gs = 0x1001;  // arch_prctl code: set the GS base
constexpr size_t area_size = 1 << 20;
// Layout of a per-CPU area: the area's own offset at this_cpu_off, the stack
// canary at 40 (the modules' -mstack-protector-guard-offset), allocations
// from percpu_start.
constexpr uint64_t this_cpu_off_offset = 0x10;
constexpr uint64_t canary_offset = 40;
// Starting above zero keeps the fixed slots clear and means that no valid block has offset 0, so a
// null result can only mean failure.
constexpr uint64_t percpu_start = 0x1000;

// Filled once under areas_once and not changed afterwards, so readers need no lock once that call
// has returned.
uint8_t *areas[max_cpus];
std::once_flag areas_once;
// -1 until the thread has entered a CPU.
thread_local int thread_cpu = -1;

std::mutex percpu_lock;
// End of the space handed out so far. It only grows; freed blocks return through percpu_free and
// are neither merged nor split.
uint64_t percpu_next = percpu_start;
std::map<uint64_t, size_t> percpu_free;  // freed blocks by offset
std::map<uint64_t, size_t> percpu_used;  // live blocks by offset

std::atomic<uint64_t> resched_calls{0};
std::atomic<bool> kunit_exports{false};
std::atomic<int_pow_fn> current_int_pow{reference_int_pow};

void make_areas() {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        void *p = mmap(nullptr, area_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("modhost: per-CPU area");
            std::abort();
        }
        areas[cpu] = static_cast<uint8_t *>(p);
        // Per-CPU pointers are offsets from the start of an area, so the value to add to them is
        // the area's own address: offset 0x1040 becomes area + 0x1040.
        uint64_t self = reinterpret_cast<uint64_t>(p);
        std::memcpy(areas[cpu] + this_cpu_off_offset, &self, 8);
        uint64_t canary;
        if (getrandom(&canary, sizeof canary, 0) != sizeof canary) canary = 0x5a17c0de5a17c0deull;
        std::memcpy(areas[cpu] + canary_offset, &canary, 8);
    }
}

}  // namespace

// Each area has its own canary, so a thread must not change CPU while a protected module function
// is on its stack: the check at the function's end would compare with another canary and abort.
void cpu_enter(int cpu) {
    std::call_once(areas_once, make_areas);
    if (cpu < 0 || cpu >= max_cpus) std::abort();
    if (syscall(SYS_arch_prctl, arch_set_gs, reinterpret_cast<unsigned long>(areas[cpu])) != 0) {
        std::perror("modhost: arch_prctl");
        std::abort();
    }
    thread_cpu = cpu;
}

int current_cpu() {
    if (thread_cpu < 0) cpu_enter(0);
    return thread_cpu;
}

// Uses a new thread, so the caller's own CPU stays as it is, and returns once fn has finished.
void run_on_cpu(int cpu, const std::function<void()> &fn) {
    std::thread t([&] {
        cpu_enter(cpu);
        fn();
    });
    t.join();
}

// The align argument must be a power of two, because the rounding below uses it as a mask. The
// block is zeroed on each CPU, and null means that the areas are full.
void *alloc_percpu(size_t size, size_t align) {
    std::call_once(areas_once, make_areas);
    std::lock_guard<std::mutex> g(percpu_lock);
    // Sizes are rounded up to 8, so 20 becomes 24. Reuse needs an exact match of the rounded size.
    size = (size + 7) & ~size_t(7);
    for (auto it = percpu_free.begin(); it != percpu_free.end(); ++it)
        if (it->second == size && it->first % align == 0) {
            uint64_t off = it->first;
            percpu_free.erase(it);
            percpu_used[off] = size;
            // The last owner's data is still in the block. New space further down needs no
            // clearing, as anonymous mappings start as zeros.
            for (int cpu = 0; cpu < max_cpus; cpu++) std::memset(areas[cpu] + off, 0, size);
            return reinterpret_cast<void *>(off);
        }
    // With percpu_next at 0x1018 and an alignment of 16, the block starts at 0x1020.
    uint64_t off = (percpu_next + align - 1) & ~uint64_t(align - 1);
    if (off + size > area_size) return nullptr;
    percpu_next = off + size;
    percpu_used[off] = size;
    return reinterpret_cast<void *>(off);
}

void free_percpu(void *pcpu) {
    if (!pcpu) return;
    std::lock_guard<std::mutex> g(percpu_lock);
    auto it = percpu_used.find(reinterpret_cast<uint64_t>(pcpu));
    // A block freed twice ends here too, as the first call has already taken it out of
    // percpu_used.
    if (it == percpu_used.end()) {
        std::fprintf(stderr, "modhost: free_percpu of an unknown block\n");
        std::abort();
    }
    percpu_free[it->first] = it->second;
    percpu_used.erase(it);
}

void *per_cpu_ptr(void *pcpu, int cpu) {
    std::call_once(areas_once, make_areas);
    return areas[cpu] + reinterpret_cast<uint64_t>(pcpu);
}

// Squares base for each bit of exp and multiplies it in where the bit is set. For 3 to the 5th
// (binary 101), result goes 1, 3, 3, 243 while base goes 3, 9, 81. An exponent of 0 gives 1, and
// overflow wraps modulo 2^64.
u64 reference_int_pow(u64 base, unsigned int exp) {
    u64 result = 1;
    while (exp) {
        if (exp & 1) result *= base;
        exp >>= 1;
        base *= base;
    }
    return result;
}

void set_int_pow(int_pow_fn fn) { current_int_pow = fn ? fn : reference_int_pow; }
uint64_t resched_count() { return resched_calls; }
void set_kunit_exports(bool available) { kunit_exports = available; }

namespace {
caller_probe current_probe;
}
void set_caller_probe(caller_probe probe) { current_probe = std::move(probe); }
// frame_address is the caller of report_caller's own frame (its
// __builtin_frame_address(0)): the saved frame pointer, then the return address.
void report_caller(const void *frame_address) {
    if (!current_probe) return;
    const auto *fp = static_cast<const uint64_t *>(frame_address);
    current_probe(fp[1], reinterpret_cast<uint64_t>(fp + 2), fp[0]);
}

}  // namespace modhost

// ---- Exports of the kernel proper -------------------------------------------

extern "C" {
// Function-trace entry hook and return thunk: both must keep every register.
void modhost_fentry(void);
void modhost_return_thunk(void);
// The entry hook runs while the traced function's arguments are still in registers, and the thunk
// while its result is, so each is a bare ret.
asm(".text\n"
    ".globl modhost_fentry\n.type modhost_fentry,@function\nmodhost_fentry:\n\tret\n"
    ".globl modhost_return_thunk\n.type modhost_return_thunk,@function\n"
    "modhost_return_thunk:\n\tret\n");

// Must not return, because the frame it would return to is the corrupted one.
[[noreturn]] static void modhost_stack_chk_fail(void) {
    std::fprintf(stderr, "modhost: stack protector: stack corrupted in module code\n");
    std::abort();
}

// The rescheduling point and its static-call trampoline; a patched call
// site calls cond_resched directly.
static void modhost_cond_resched(void) {
    modhost::resched_calls++;
    sched_yield();
}
void __SCT__cond_resched(void);
// A jump, not a call, so the target returns straight to the module. It reads the same pointer as
// static_call_target, so patched and unpatched sites reach the same function.
asm(".text\n.globl __SCT__cond_resched\n.type __SCT__cond_resched,@function\n"
    "__SCT__cond_resched:\n\tjmp *modhost_cond_resched_target(%rip)\n");
void (*modhost_cond_resched_target)(void) = modhost_cond_resched;

void get_random_bytes(void *buf, kernel_size_t len) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    // getrandom may deliver fewer bytes than asked for, so the loop goes on with the rest.
    while (len) {
        ssize_t n = getrandom(p, len, 0);
        if (n <= 0) std::abort();
        p += n;
        len -= size_t(n);
    }
}

kernel_ssize_t sized_strscpy(char *dest, const char *src, kernel_size_t count) {
    if (count == 0) return -7;  // -E2BIG
    size_t len = strnlen(src, count);
    // No terminator within count bytes, so the text is cut to count - 1 characters: "dummy0" with
    // count 4 gives "dum" and -7, while count 7 holds it whole and gives 6.
    if (len == count) {
        std::memcpy(dest, src, count - 1);
        dest[count - 1] = 0;
        return -7;
    }
    std::memcpy(dest, src, len + 1);
    return kernel_ssize_t(len);
}

u64 int_pow(u64 base, unsigned int exp) { return modhost::current_int_pow.load()(base, exp); }

static int param_set_int(const char *val, const kernel_param *kp) {
    if (!val || !*val) return -EINVAL;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, hex and octal: "0x10" is 16 and "010" is 8.
    long v = std::strtol(val, &end, 0);
    // Trailing text such as in "3x" is refused. The range needs its own check because long is
    // wider than int here. The parameter is written only after all checks, so a refused value
    // leaves it as it was.
    if (errno || *end || v < INT32_MIN || v > INT32_MAX) return -EINVAL;
    *static_cast<int *>(kp->arg) = int(v);
    return 0;
}

static int param_get_int(char *buffer, const kernel_param *kp) {
    return std::snprintf(buffer, 4096, "%d\n", *static_cast<int *>(kp->arg));
}

const kernel_param_ops param_ops_int = {0, 0, param_set_int, param_get_int, nullptr};
}

namespace modhost {

bool find_export(std::string_view name, uint64_t &address) {
    struct entry {
        const char *name;
        const void *address;
    };
    // Data symbols are listed by the address of the object. this_cpu_off is the exception: modules
    // use it relative to GS, so its value is the offset within the area and not an address.
    static const entry table[] = {
        {"pernet_ops_rwsem", &pernet_ops_rwsem},
        {"down_write", reinterpret_cast<const void *>(down_write)},
        {"up_write", reinterpret_cast<const void *>(up_write)},
        {"rtnl_lock", reinterpret_cast<const void *>(rtnl_lock)},
        {"rtnl_unlock", reinterpret_cast<const void *>(rtnl_unlock)},
        {"__rtnl_link_register", reinterpret_cast<const void *>(__rtnl_link_register)},
        {"__rtnl_link_unregister", reinterpret_cast<const void *>(__rtnl_link_unregister)},
        {"rtnl_link_unregister", reinterpret_cast<const void *>(rtnl_link_unregister)},
        {"__SCT__cond_resched", reinterpret_cast<const void *>(__SCT__cond_resched)},
        {"alloc_netdev_mqs", reinterpret_cast<const void *>(alloc_netdev_mqs)},
        {"register_netdevice", reinterpret_cast<const void *>(register_netdevice)},
        {"free_netdev", reinterpret_cast<const void *>(free_netdev)},
        {"ether_setup", reinterpret_cast<const void *>(ether_setup)},
        {"get_random_bytes", reinterpret_cast<const void *>(get_random_bytes)},
        {"dev_addr_mod", reinterpret_cast<const void *>(dev_addr_mod)},
        {"__stack_chk_fail", reinterpret_cast<const void *>(modhost_stack_chk_fail)},
        {"param_ops_int", &param_ops_int},
        {"ethtool_op_get_ts_info", reinterpret_cast<const void *>(ethtool_op_get_ts_info)},
        {"eth_mac_addr", reinterpret_cast<const void *>(eth_mac_addr)},
        {"eth_validate_addr", reinterpret_cast<const void *>(eth_validate_addr)},
        {"__fentry__", reinterpret_cast<const void *>(modhost_fentry)},
        {"__x86_return_thunk", reinterpret_cast<const void *>(modhost_return_thunk)},
        {"netif_carrier_on", reinterpret_cast<const void *>(netif_carrier_on)},
        {"netif_carrier_off", reinterpret_cast<const void *>(netif_carrier_off)},
        {"dev_lstats_read", reinterpret_cast<const void *>(dev_lstats_read)},
        {"this_cpu_off", reinterpret_cast<const void *>(this_cpu_off_offset)},
        {"skb_clone_tx_timestamp", reinterpret_cast<const void *>(skb_clone_tx_timestamp)},
        {"skb_tstamp_tx", reinterpret_cast<const void *>(skb_tstamp_tx)},
        {"consume_skb", reinterpret_cast<const void *>(consume_skb)},
        {"sized_strscpy", reinterpret_cast<const void *>(sized_strscpy)},
        {"int_pow", reinterpret_cast<const void *>(int_pow)},
    };
    // Kept apart so that these names resolve only after set_kunit_exports(true); before that the
    // lookup fails as for an unknown name.
    static const entry kunit_table[] = {
        {"kunit_binary_assert_format", reinterpret_cast<const void *>(kunit_binary_assert_format)},
        {"__kunit_do_failed_assertion", reinterpret_cast<const void *>(__kunit_do_failed_assertion)},
    };
    for (const entry &e : table)
        if (name == e.name) {
            address = reinterpret_cast<uint64_t>(e.address);
            return true;
        }
    if (kunit_exports)
        for (const entry &e : kunit_table)
            if (name == e.name) {
                address = reinterpret_cast<uint64_t>(e.address);
                return true;
            }
    return false;
}

// Knows the one trampoline defined above; for another address it returns false and leaves function
// unchanged.
bool static_call_target(uint64_t trampoline, uint64_t &function) {
    if (trampoline != reinterpret_cast<uint64_t>(__SCT__cond_resched)) return false;
    function = reinterpret_cast<uint64_t>(modhost_cond_resched_target);
    return true;
}

}  // namespace modhost
