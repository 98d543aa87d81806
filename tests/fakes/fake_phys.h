#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>

// Host stand-in for arch/phys.h: a physical memory made only of the regions
// a test declares. arch::phys_ptr on a range that does not lie wholly
// inside one declared region throws phys_fault, so a read or write outside
// the fixture fails the test instead of touching host memory. Each region is
// backed by its own pages with an inaccessible page right after its end.
namespace fake {

struct phys_fault : std::runtime_error {
    phys_fault(uint64_t addr, uint64_t len);
    uint64_t addr;
    uint64_t len;
};

// Declares [addr, addr + size) and returns its bytes, all set to fill.
// Overlapping or empty regions raise std::logic_error.
uint8_t* phys_region(uint64_t addr, uint64_t size, uint8_t fill = 0);

// Declares [addr, addr + size) as the host memory at that same address
// (no guard page; for memory the test owns, such as the fake firmware's).
void phys_identity(uint64_t addr, uint64_t size);

// Forgets every region.
void reset_phys();

// The host bytes behind [addr, addr + len), with the same checks as
// arch::phys_ptr.
uint8_t* phys_bytes(uint64_t addr, uint64_t len);

inline void phys_write(uint64_t addr, const void* data, uint64_t len) { std::memcpy(phys_bytes(addr, len), data, len); }

template <typename T>
void phys_store(uint64_t addr, const T& value) {
    phys_write(addr, &value, sizeof value);
}

template <typename T>
T phys_load(uint64_t addr) {
    T value;
    std::memcpy(&value, phys_bytes(addr, sizeof value), sizeof value);
    return value;
}

}  // namespace fake
