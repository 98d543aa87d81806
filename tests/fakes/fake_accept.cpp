#include "fake_accept.h"

#include "decompressor/mm/unaccepted.h"

namespace fake {
namespace {

struct state {
    std::vector<accept_call> calls;
    bool tdx_result = true;
};

state& s() {
    static state st;
    return st;
}

}  // namespace

const std::vector<accept_call>& accept_calls() { return s().calls; }

void set_tdx_accept_result(bool accepted) { s().tdx_result = accepted; }

void reset_accept() { s() = state{}; }

}  // namespace fake

namespace boot {

// Weak: a test linking the real TDX acceptance (tdx_host) gets that one.
[[gnu::weak]] bool tdx_accept_pages(uint64_t start, uint64_t end) {
    fake::s().calls.push_back({fake::accept_platform::tdx, start, end});
    return fake::s().tdx_result;
}

// Weak: a test linking the real SNP acceptance (snp_host) gets that one.
[[gnu::weak]] void snp_accept_range(uint64_t start, uint64_t end) {
    fake::s().calls.push_back({fake::accept_platform::snp, start, end});
}

}  // namespace boot
