/*
 * Stands in for the TDX module and the host behind it, so that guest code can issue TDCALLs in a
 * test. The constructor routes each TDCALL to call(), which picks a hypercall or a page acceptance
 * by leaf number. Hypercalls pass the host only the registers the guest shares and serve port I/O
 * from attached devices. Acceptance moves address ranges from a pending set to an accepted set,
 * both kept as merged half-open ranges. Calls, port accesses and acceptance attempts are recorded
 * along the way.
 */
#include "fake_tdx_module.h"

#include <cstring>
#include <stdexcept>

namespace tdxfake {

namespace {

// Each level is 512 times the one before: 4 KiB at 0, 2 MiB at 1 and 1 GiB at 2.
constexpr uint64_t page_size(unsigned level) { return uint64_t{1} << (12 + 9 * level); }

// Register numbers in the x86 encoding, as RCX's shared-register mask uses.
constexpr unsigned REG_RDX = 2, REG_RBX = 3, REG_RSI = 6, REG_RDI = 7;
// RAX, RCX, RSP and RBP are never shared.
constexpr uint64_t SHAREABLE = 0xffcc;

// Gives null for numbers 0, 1, 4 and 5. vmcall dereferences the result unchecked, which holds
// because it first rejects masks with bits outside SHAREABLE.
uint64_t* reg(arch::tdx_module_args& r, unsigned n) {
    switch (n) {
        case REG_RDX: return &r.rdx;
        case REG_RBX: return &r.rbx;
        case REG_RSI: return &r.rsi;
        case REG_RDI: return &r.rdi;
        case 8: return &r.r8;
        case 9: return &r.r9;
        case 10: return &r.r10;
        case 11: return &r.r11;
        case 12: return &r.r12;
        case 13: return &r.r13;
        case 14: return &r.r14;
        case 15: return &r.r15;
        default: return nullptr;
    }
}

// Looks only at the last range that starts at or before start. That is enough because add() merges
// touching ranges, so a covered span never lies across two of them.
bool covers(const std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
    auto it = ranges.upper_bound(start);
    if (it == ranges.begin()) return false;
    --it;
    return it->first <= start && end <= it->second;
}

bool overlaps(const std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
    for (const auto& [s, e] : ranges)
        if (s < end && start < e) return true;
    return false;
}

// Removes [start, end), which one range covers.
void cut(std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
    // Needs a covering range, as accept() checks first. Cutting [0x2000, 0x3000) out of [0x1000,
    // 0x5000) leaves [0x1000, 0x2000) and [0x3000, 0x5000).
    auto it = std::prev(ranges.upper_bound(start));
    const uint64_t s = it->first, e = it->second;
    ranges.erase(it);
    if (s < start) ranges[s] = start;
    if (end < e) ranges[end] = e;
}

// Merges ranges that overlap or merely touch. Adding [0x1000, 0x2000) between [0, 0x1000) and
// [0x2000, 0x3000) leaves the single range [0, 0x3000).
void add(std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
    auto it = ranges.lower_bound(start);
    if (it != ranges.begin() && std::prev(it)->second >= start) {
        --it;
        start = it->first;
    }
    while (it != ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges.erase(it);
    }
    ranges[start] = end;
}

}  // namespace

tdx_module::tdx_module() {
    // The handler captures this, so the object must stay at its address for as long as TDCALLs can
    // arrive.
    fake::set_tdcall_handler([this](uint64_t leaf, arch::tdx_module_args& regs) { return call(leaf, regs); });
    set_cpuid_signature("IntelTDX    ");
}

void tdx_module::attach_device(uint16_t base, uint16_t count, fake::port_device& device) {
    devices_.push_back({base, count, &device});
}

void tdx_module::add_pending(uint64_t start, uint64_t end) { add(pending_, start, end); }

void tdx_module::limit_page_size(uint64_t start, uint64_t end, unsigned level) {
    limits_.push_back({start, end, level});
}

std::vector<std::pair<uint64_t, uint64_t>> tdx_module::accepted() const { return {accepted_.begin(), accepted_.end()}; }

uint64_t tdx_module::call(uint64_t leaf, arch::tdx_module_args& regs) {
    ++tdcalls_;
    switch (leaf) {
        case 0: return vmcall(regs);
        case 6: return accept(regs);
        default: return STATUS_LEAF_UNKNOWN;
    }
}

// The host sees the shared registers only and answers in them; the others
// come back unchanged.
uint64_t tdx_module::vmcall(arch::tdx_module_args& regs) {
    const uint64_t mask = regs.rcx;
    if ((mask & ~SHAREABLE) != 0) return STATUS_OPERAND_INVALID;
    if (vmcall_refusal_ != 0) return vmcall_refusal_;
    // Starts zeroed, so the host sees 0 in a register the guest did not share, and whatever it
    // writes there is dropped.
    arch::tdx_module_args view{};
    for (unsigned n = 0; n < 16; ++n)
        if (mask & (uint64_t{1} << n)) *reg(view, n) = *reg(regs, n);
    host(view);
    for (unsigned n = 0; n < 16; ++n)
        if (mask & (uint64_t{1} << n)) *reg(regs, n) = *reg(view, n);
    return 0;
}

void tdx_module::host(arch::tdx_module_args& v) {
    const auto refuse = [&v] { v.r10 = HOST_INVALID_OPERAND; };
    if (v.r10 != 0 || v.r11 != 30) return refuse();
    const uint64_t size = v.r12, direction = v.r13, port = v.r14;
    if ((size != 1 && size != 2 && size != 4) || direction > 1 || port > 0xffff) return refuse();
    // Computed in 64 bits so that size 4 gives 0xffffffff; size 1 gives 0xff.
    const uint64_t value_mask = (uint64_t{1} << (8 * size)) - 1;
    if (direction == 1 && (v.r15 & ~value_mask) != 0) return refuse();
    // Checked after the operands, so a malformed request is still refused as such, and before the
    // device, so a failed access has no effect and is not logged.
    if (host_status_ != 0) {
        v.r10 = host_status_;
        return;
    }
    uint16_t offset = 0;
    fake::port_device* device = device_at(static_cast<uint16_t>(port), &offset);
    if (direction == 1) {
        if (device) device->write(offset, unsigned(size), static_cast<uint32_t>(v.r15));
        io_.push_back({unsigned(size), true, uint16_t(port), uint32_t(v.r15)});
    } else {
        // A port without a device reads as all ones in the access width, such as 0xffff for two
        // bytes.
        const uint32_t value = device ? device->read(offset, unsigned(size)) : uint32_t(value_mask);
        v.r11 = value & value_mask;
        io_.push_back({unsigned(size), false, uint16_t(port), uint32_t(v.r11)});
    }
    v.r10 = 0;
}

fake::port_device* tdx_module::device_at(uint16_t port, uint16_t* offset) {
    for (const claim& c : devices_)
        if (port >= c.base && port - c.base < c.count) {
            *offset = uint16_t(port - c.base);
            return c.device;
        }
    return nullptr;
}

uint64_t tdx_module::accept(const arch::tdx_module_args& regs) {
    const unsigned level = regs.rcx & 7;
    const uint64_t address = regs.rcx & ~uint64_t{0xfff};
    uint64_t status = 0;
    // Bits 0 to 2 carry the level and bits 3 to 11 must be zero. The address must be aligned to
    // the page size, so level 1 at 0x201000 is refused.
    if ((regs.rcx & 0xff8) != 0 || level > 2 || address % page_size(level) != 0) {
        status = STATUS_OPERAND_INVALID;
    } else {
        const uint64_t end = address + page_size(level);
        // Has to come before the pending check: accepted pages have left the pending set, so a
        // repeat would otherwise be reported as an invalid operand.
        if (overlaps(accepted_, address, end)) {
            status = STATUS_PAGE_ALREADY_ACCEPTED;
        } else if (!covers(pending_, address, end)) {
            status = STATUS_OPERAND_INVALID;
        } else {
            // A limit applies if the page touches any part of its range; a guest can then retry at
            // a lower level.
            for (const limit& l : limits_)
                if (level > l.level && l.start < end && address < l.end) status = STATUS_PAGE_SIZE_MISMATCH;
        }
        if (status == 0) {
            cut(pending_, address, end);
            add(accepted_, address, end);
        }
    }
    // Refused attempts are recorded too, with their status, so tests can follow a fallback from
    // large to small pages.
    accepts_.push_back({address, level, status});
    return status;
}

void set_cpuid_signature(const std::string& twelve_bytes) {
    if (twelve_bytes.size() != 12) throw std::logic_error("a CPUID signature has 12 bytes");
    uint32_t w[3];
    std::memcpy(w, twelve_bytes.data(), 12);
    // The signature's order is EBX, EDX, ECX, while the values here go in as EAX, EBX, ECX, EDX,
    // hence the swapped last two words.
    fake::set_cpuid(0x21, 0, {0, w[0], w[2], w[1]});
}

}  // namespace tdxfake
