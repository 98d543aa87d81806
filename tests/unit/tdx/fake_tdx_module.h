#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch/cpu.h"
#include "fake_arch.h"

// A TDX module and its host, behind the TDCALL of the arch fake. The module
// takes two leaves: TDG.VP.VMCALL (0), which hands the registers that RCX
// names as shared to the host, and TDG.MEM.PAGE.ACCEPT (6) of a 4 KiB,
// 2 MiB or 1 GiB page of private memory. The host serves standard I/O
// requests (R11 = 30) of 1, 2 or 4 bytes on its own port devices; the
// guest's direct port I/O does not reach them.
namespace tdxfake {

// TDCALL status (RAX): 0 = success. The values are this fake's own.
inline constexpr uint64_t STATUS_OPERAND_INVALID = 0xc000010000000000;
inline constexpr uint64_t STATUS_PAGE_ALREADY_ACCEPTED = 0x00000b0a00000000;
inline constexpr uint64_t STATUS_PAGE_SIZE_MISMATCH = 0xc0000b0b00000001;
inline constexpr uint64_t STATUS_LEAF_UNKNOWN = 0xc000010100000000;
// Host status (R10 after a host call): 0 = success.
inline constexpr uint64_t HOST_INVALID_OPERAND = 0x8000000000000000;

struct io_request {
    unsigned size;
    bool out;
    uint16_t port;
    uint32_t value;  // written, or read
    bool operator==(const io_request&) const = default;
};

struct accept_request {
    uint64_t address;
    unsigned level;  // 0 = 4 KiB, 1 = 2 MiB, 2 = 1 GiB
    uint64_t status;
};

class tdx_module {
public:
    // Becomes the TDCALL handler of the arch fake (until reset_arch()) and
    // answers CPUID leaf 0x21 with the TDX signature.
    tdx_module();

    // Host devices, as fake::attach_device on the host side.
    void attach_device(uint16_t base, uint16_t count, fake::port_device& device);

    // Private memory [start, end) that awaits acceptance.
    void add_pending(uint64_t start, uint64_t end);
    // The host backs [start, end) with pages no larger than level: larger
    // acceptances overlapping it fail with a page-size mismatch.
    void limit_page_size(uint64_t start, uint64_t end, unsigned level);
    // Ranges accepted so far, merged, in address order.
    [[nodiscard]] std::vector<std::pair<uint64_t, uint64_t>> accepted() const;

    // Host calls: the module refuses them with this status (0 = serve them);
    // the host answers every request with this status (0 = serve it).
    void set_vmcall_refusal(uint64_t status) { vmcall_refusal_ = status; }
    void set_host_status(uint64_t status) { host_status_ = status; }

    const std::vector<io_request>& io() const { return io_; }
    const std::vector<accept_request>& accepts() const { return accepts_; }
    unsigned tdcalls() const { return tdcalls_; }

private:
    uint64_t call(uint64_t leaf, arch::tdx_module_args& regs);
    uint64_t vmcall(arch::tdx_module_args& regs);
    void host(arch::tdx_module_args& view);
    uint64_t accept(const arch::tdx_module_args& regs);
    fake::port_device* device_at(uint16_t port, uint16_t* offset);

    struct claim {
        uint16_t base, count;
        fake::port_device* device;
    };
    std::vector<claim> devices_;
    std::map<uint64_t, uint64_t> pending_;   // start -> end, disjoint
    std::map<uint64_t, uint64_t> accepted_;  // start -> end, disjoint
    struct limit {
        uint64_t start, end;
        unsigned level;
    };
    std::vector<limit> limits_;
    uint64_t vmcall_refusal_ = 0, host_status_ = 0;
    std::vector<io_request> io_;
    std::vector<accept_request> accepts_;
    unsigned tdcalls_ = 0;
};

// Sets CPUID leaf 0x21 (EBX, EDX, ECX) to these 12 bytes.
void set_cpuid_signature(const std::string& twelve_bytes);

}  // namespace tdxfake
