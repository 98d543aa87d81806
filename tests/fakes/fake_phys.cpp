/*
 * Maps physical addresses to host memory through a list of declared regions that may not overlap.
 * A lookup searches for the region that holds the whole range and adds the range's offset to that
 * region's host bytes. Pointers into guarded buffers stay usable until reset_phys() frees them.
 */
#include "fake_phys.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arch/phys.h"
#include "guarded_buffer.h"

namespace fake {
namespace {

struct region {
    uint64_t base;
    uint64_t size;
    std::unique_ptr<test::guarded_buffer> bytes;  // null: host memory at base

    uint8_t* data() const {
        return bytes ? reinterpret_cast<uint8_t*>(bytes->data()) : reinterpret_cast<uint8_t*>(base);
    }
};

std::vector<region>& regions() {
    static std::vector<region> list;
    return list;
}

std::string describe(uint64_t addr, uint64_t len) {
    char text[96];
    std::snprintf(text, sizeof text, "physical access outside the fixture: %#llx, %llu bytes",
                  static_cast<unsigned long long>(addr), static_cast<unsigned long long>(len));
    return text;
}

// [addr, addr + len) lies inside r (an empty range may sit at its end).
bool contains(const region& r, uint64_t addr, uint64_t len) {
    if (addr < r.base) return false;
    const uint64_t offset = addr - r.base;
    // The length is compared with what remains after offset, since addr + len could wrap.
    return offset <= r.size && len <= r.size - offset;
}

void check_new_region(uint64_t addr, uint64_t size) {
    // Refusing ranges that wrap lets the overlap test below add base and size without overflow.
    if (size == 0 || addr + size < addr) throw std::logic_error("fake phys: bad region");
    for (const region& r : regions()) {
        // The ranges are half-open: [0x1000, 0x2000) and [0x2000, 0x3000) touch but do not
        // overlap.
        if (addr < r.base + r.size && r.base < addr + size) throw std::logic_error("fake phys: overlapping regions");
    }
}

}  // namespace

phys_fault::phys_fault(uint64_t a, uint64_t l) : std::runtime_error(describe(a, l)), addr(a), len(l) {}

uint8_t* phys_region(uint64_t addr, uint64_t size, uint8_t fill) {
    check_new_region(addr, size);
    auto buffer = std::make_unique<test::guarded_buffer>(size, fill);
    uint8_t* data = reinterpret_cast<uint8_t*>(buffer->data());
    regions().push_back({addr, size, std::move(buffer)});
    return data;
}

void phys_identity(uint64_t addr, uint64_t size) {
    check_new_region(addr, size);
    regions().push_back({addr, size, nullptr});
}

void reset_phys() { regions().clear(); }

uint8_t* phys_bytes(uint64_t addr, uint64_t len) {
    for (const region& r : regions()) {
        // A range that crosses into an adjacent region matches neither and ends in the throw, as
        // their host bytes need not be contiguous.
        if (contains(r, addr, len)) return r.data() + (addr - r.base);
    }
    throw phys_fault(addr, len);
}

}  // namespace fake

namespace arch {

void* phys_ptr(uint64_t addr, uint64_t len) { return fake::phys_bytes(addr, len); }

}  // namespace arch
