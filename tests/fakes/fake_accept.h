#pragma once
#include <cstdint>
#include <vector>

// Host stand-in for the platform page acceptance of TDX and SEV-SNP guests
// (boot::tdx_accept_pages, boot::snp_accept_range): records each call.
namespace fake {

enum class accept_platform { tdx, snp };

struct accept_call {
    accept_platform platform;
    uint64_t start;
    uint64_t end;
    bool operator==(const accept_call&) const = default;
};

[[nodiscard]] const std::vector<accept_call>& accept_calls();

// What tdx_accept_pages reports (default: success).
void set_tdx_accept_result(bool accepted);

// Clears the record and restores success.
void reset_accept();

}  // namespace fake
