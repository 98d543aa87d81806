// The loader uses the modules' site and unwinder tables as a kernel does at
// load time: trace calls become no-ops, returns through the thunk become
// plain returns, the static call calls its target, and backtraces taken in
// stand-in functions that module code calls run through the module frames.
#include <set>

#include "ko_file.h"
#include "test_support.h"

extern "C" {
// Calls fn(a, b); unwind_probe_return is the address its call returns to.
uint64_t unwind_probe_call(void *fn, void *a, void *b);
extern const char unwind_probe_return[];
// The push of rbx moves the stack pointer by 8, which gives the 16-byte alignment the ABI wants at
// the call; its value is not used here. The moves must stay in this order, since each overwrites a
// register the one before has read: fn goes to rax, a to rdi, b to rsi. The result of fn stays in
// rax for the caller.
asm(".text\n.globl unwind_probe_call\n.type unwind_probe_call,@function\nunwind_probe_call:\n"
    "\tpush %rbx\n\tmov %rdi, %rax\n\tmov %rsi, %rdi\n\tmov %rdx, %rsi\n\tcall *%rax\n"
    ".globl unwind_probe_return\nunwind_probe_return:\n\tpop %rbx\n\tret\n");
// Symbols the linker defines at the start of the executable and at the end of its code; only their
// addresses have a meaning.
extern const char __executable_start[], etext[];
}

namespace modhost::test {
namespace {

class code_tables : public loader_fixture {
protected:
    // The probes capture locals of the test body by reference, and those are gone by now, so the
    // probe is dropped before the base class does its own work.
    void TearDown() override {
        set_caller_probe(nullptr);
        loader_fixture::TearDown();
    }
    // Reads the tables from the file's bytes, not from the loaded image, so the references are
    // still section and offset. A parse error is a non-fatal failure and the tables then come back
    // as they are, which is why callers also check for empty lists.
    static module_tables tables_of(const std::vector<uint8_t> &bytes) {
        ko_file elf(bytes);
        std::string why;
        module_tables t;
        EXPECT_TRUE(elf.parse(why) && parse_module_tables(elf, t, why)) << why;
        return t;
    }
    static const uint8_t *at(const loaded_module *m, code_ref r) {
        return reinterpret_cast<const uint8_t *>(m->section_address[r.section] + r.offset);
    }
    // A near call is one opcode byte and a signed 32-bit distance counted from the next
    // instruction. A call at 0x1000 with distance -0x10 goes to 0x1005 - 0x10 = 0xff5. The
    // distance is widened as a signed value so that backward calls come out right, and copied
    // because it may be unaligned.
    static uint64_t call_target(const uint8_t *call) {
        int32_t rel;
        std::memcpy(&rel, call + 1, 4);
        return reinterpret_cast<uint64_t>(call) + 5 + uint64_t(int64_t(rel));
    }
    static std::string chain(const std::vector<unwind_frame> &frames) {
        std::string out;
        for (const unwind_frame &f : frames)
            out += (f.module.empty() ? std::string("<outside>") : f.module + ":" + f.function) + " ";
        return out;
    }
    static bool in_loader(uint64_t ip) {
        return ip >= reinterpret_cast<uint64_t>(__executable_start) && ip < reinterpret_cast<uint64_t>(etext);
    }
};

TEST_F(code_tables, sites_are_patched_before_the_modules_run_and_they_run_as_before) {
    ASSERT_EQ(load_kunit(), 0);
    // The counter runs for the whole process, so the test compares differences.
    const uint64_t resched_before = resched_count();
    load_result d = load_module_file(ko_path("dummy"), "numdummies=3");
    ASSERT_EQ(d.error, 0) << d.message;
    EXPECT_EQ(net::devices().size(), 3u);
    EXPECT_EQ(resched_count() - resched_before, 3u) << "the rescheduling point, once per device";
    load_result r = load_module_file(ko_path("raisecheck"));
    ASSERT_EQ(r.error, 0) << r.message;
    ASSERT_EQ(r.module->suite_results.size(), 1u);
    EXPECT_TRUE(r.module->suite_results[0].passed);
    EXPECT_EQ(r.module->suite_results[0].cases[0].runs.size(), 9u);

    // The trampoline is what the module file refers to; resched_fn is the function behind it,
    // which a patched site must call directly.
    uint64_t trampoline = 0, resched_fn = 0;
    ASSERT_TRUE(find_export("__SCT__cond_resched", trampoline));
    ASSERT_TRUE(static_call_target(trampoline, resched_fn));
    for (const char *name : {"dummy", "raisecheck"}) {
        SCOPED_TRACE(name);
        const loaded_module *m = find_module(name);
        module_tables t = tables_of(read_ko(name));
        EXPECT_FALSE(t.fentry_calls.empty());
        EXPECT_EQ(t.paddings.size(), t.fentry_calls.size()) << "one padding per traced function";
        for (code_ref s : t.fentry_calls) EXPECT_EQ(std::memcmp(at(m, s), fentry_nop, fentry_call_size), 0);
        for (code_ref s : t.paddings)
            for (unsigned i = 0; i < function_padding_bytes; i++) EXPECT_EQ(at(m, s)[i], padding_nop);
        ASSERT_FALSE(t.return_sites.empty());
        for (code_ref s : t.return_sites) {
            // Two forms are right: a plain ret (c3), or a two-byte short conditional jump (70 to
            // 7f) with the ret at byte 2.
            const uint8_t *p = at(m, s);
            EXPECT_TRUE(p[0] == 0xc3 || ((p[0] & 0xf0) == 0x70 && p[2] == 0xc3)) << std::hex << int(p[0]);
        }
        // Every call site is still a call, except the trace calls, now no-ops.
        std::set<const uint8_t *> traced;
        // Trace calls are listed among the call sites too, and as no-ops they no longer start with
        // e8, so their addresses are set aside first.
        for (code_ref s : t.fentry_calls) traced.insert(at(m, s));
        for (code_ref s : t.call_sites) {
            EXPECT_TRUE(traced.count(at(m, s)) || at(m, s)[0] == 0xe8);
        }
        // Works in both directions: dummy must have static calls and raisecheck must have none.
        EXPECT_EQ(t.static_calls.empty(), std::string(name) != "dummy");
        for (const auto &c : t.static_calls) {
            EXPECT_EQ(at(m, c.site)[0], 0xe8);
            EXPECT_EQ(call_target(at(m, c.site)), resched_fn) << "calls the target, not the trampoline";
        }
    }
}

TEST_F(code_tables, a_backtrace_from_transmit_runs_through_dummy_xmit_back_to_its_caller) {
    load_result d = load_module_file(ko_path("dummy"));
    ASSERT_EQ(d.error, 0) << d.message;
    net_device *dev = net::devices().at(0);
    std::vector<unwind_frame> frames;
    std::string why;
    bool ok = false;
    // The unwind has to happen inside the probe, while the frames of dummy_xmit and its caller are
    // still on the stack.
    set_caller_probe([&](uint64_t ip, uint64_t sp, uint64_t bp) { ok = unwind_modules(ip, sp, bp, frames, why); });
    // The transmit function is called directly below, so this thread needs a GS base first; this
    // enters CPU 0 if the thread is on none.
    current_cpu();
    sk_buff *skb = net::alloc_skb(1500);
    EXPECT_EQ(unwind_probe_call(reinterpret_cast<void *>(dev->netdev_ops->ndo_start_xmit), skb, dev), 0u);
    ASSERT_TRUE(ok) << why;
    ASSERT_EQ(frames.size(), 2u) << chain(frames);
    EXPECT_EQ(frames[0].module, "dummy");
    EXPECT_EQ(frames[0].function, "dummy_xmit");
    EXPECT_EQ(frames[1].module, "");
    EXPECT_EQ(frames[1].ip, reinterpret_cast<uint64_t>(unwind_probe_return)) << chain(frames);
    EXPECT_EQ(net::get_stats(dev).tx_packets, 1u);
}

// The replacement for int_pow is a plain function pointer and cannot capture, so its results go
// into these globals.
std::vector<unwind_frame> suite_frames;
std::string suite_why;
bool suite_ok = false;

// int_pow as the suite calls it, taking a backtrace on its first call.
u64 int_pow_with_backtrace(u64 base, unsigned int exp) {
    // fp[0] is the caller's saved frame pointer, fp[1] the return address and fp + 2 the stack
    // pointer after the return. With fp at 0x1000, the address is read from 0x1008 and the stack
    // pointer is 0x1010.
    const auto *fp = static_cast<const uint64_t *>(__builtin_frame_address(0));
    if (suite_frames.empty())
        suite_ok = unwind_modules(fp[1], reinterpret_cast<uint64_t>(fp + 2), fp[0], suite_frames, suite_why);
    return reference_int_pow(base, exp);
}

TEST_F(code_tables, backtraces_from_init_and_from_a_suite_lead_back_into_the_loader) {
    std::vector<unwind_frame> frames;
    std::string why;
    bool ok = false;
    set_caller_probe([&](uint64_t ip, uint64_t sp, uint64_t bp) { ok = unwind_modules(ip, sp, bp, frames, why); });
    load_result d = load_module_file(ko_path("dummy"));
    ASSERT_EQ(d.error, 0) << d.message;
    ASSERT_TRUE(ok) << why;
    ASSERT_EQ(frames.size(), 2u) << chain(frames);
    EXPECT_EQ(frames[0].module, "dummy");
    // Either symbol is right, since module_init makes init_module an alias of the driver's own
    // init function.
    EXPECT_TRUE(frames[0].function == "init_module" || frames[0].function == "dummy_init_module") << frames[0].function;
    EXPECT_TRUE(in_loader(frames[1].ip)) << chain(frames);

    // Clearing the frames also arms int_pow_with_backtrace, which unwinds only while they are
    // empty. The function is set before raisecheck is loaded because the suite runs during the
    // load.
    suite_frames.clear();
    suite_ok = false;
    set_int_pow(int_pow_with_backtrace);
    ASSERT_EQ(load_kunit(), 0);
    load_result r = load_module_file(ko_path("raisecheck"));
    ASSERT_EQ(r.error, 0) << r.message;
    EXPECT_TRUE(r.module->suite_results.at(0).passed);
    ASSERT_TRUE(suite_ok) << suite_why;
    ASSERT_EQ(suite_frames.size(), 2u) << chain(suite_frames);
    EXPECT_EQ(suite_frames[0].module, "raisecheck");
    EXPECT_EQ(suite_frames[0].function, "int_pow_test");
    EXPECT_TRUE(in_loader(suite_frames[1].ip)) << chain(suite_frames);
}

}  // namespace
}  // namespace modhost::test
