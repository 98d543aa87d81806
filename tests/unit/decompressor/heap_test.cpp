#include "decompressor/mm/heap.h"

#include <gtest/gtest.h>

namespace {

uint64_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A fresh heap over boot_heap, as the extraction driver sets it up.
class Heap : public testing::Test {
protected:
    void SetUp() override { set_up(address(boot::boot_heap), address(boot::boot_heap) + boot::BOOT_HEAP_SIZE); }
    void TearDown() override { set_up(0, 0); }

    static void set_up(uint64_t base, uint64_t end) {
        boot::heap_base = base;
        boot::heap_end = end;
        boot::heap_ptr = 0;
        boot::heap_count = 0;
    }

    // A failing allocation must leave the heap as it was.
    static void expect_fails(int32_t size) {
        const uint64_t ptr = boot::heap_ptr;
        const int32_t count = boot::heap_count;
        EXPECT_EQ(boot::heap_alloc(size), nullptr) << "size " << size;
        EXPECT_EQ(boot::heap_ptr, ptr) << "size " << size;
        EXPECT_EQ(boot::heap_count, count) << "size " << size;
    }
};

TEST_F(Heap, EndMayNotBeReached) {
    expect_fails(boot::BOOT_HEAP_SIZE);
    void* p = boot::heap_alloc(boot::BOOT_HEAP_SIZE - 1);
    ASSERT_EQ(p, boot::boot_heap);
    EXPECT_EQ(boot::heap_count, 1);
    expect_fails(0);  // rounding up to 8 reaches the end
}

TEST_F(Heap, AllocationsAreAlignedAndCounted) {
    uint8_t* a = static_cast<uint8_t*>(boot::heap_alloc(1));
    uint8_t* b = static_cast<uint8_t*>(boot::heap_alloc(0));
    uint8_t* c = static_cast<uint8_t*>(boot::heap_alloc(13));
    uint8_t* d = static_cast<uint8_t*>(boot::heap_alloc(1));
    ASSERT_EQ(a, boot::boot_heap);
    EXPECT_EQ(b, a + 8);
    EXPECT_EQ(c, b);  // a zero-sized allocation takes no room
    EXPECT_EQ(d, c + 16);
    EXPECT_EQ(boot::heap_count, 4);
    expect_fails(-1);
}

TEST_F(Heap, MemoryComesBackOnlyWhenAllAreFreed) {
    void* a = boot::heap_alloc(24);
    void* b = boot::heap_alloc(24);
    boot::heap_free(b);
    EXPECT_EQ(boot::heap_alloc(8), static_cast<uint8_t*>(b) + 24);
    boot::heap_free(a);
    boot::heap_free(a);
    EXPECT_EQ(boot::heap_count, 0);
    EXPECT_EQ(boot::heap_alloc(8), a);
}

TEST_F(Heap, StrayFreeDoesNotReleaseLiveMemoryLater) {
    boot::heap_free(nullptr);
    EXPECT_EQ(boot::heap_count, 0);
    EXPECT_EQ(boot::heap_ptr, 0u);
    void* a = boot::heap_alloc(8);
    void* b = boot::heap_alloc(8);
    boot::heap_free(b);
    // a is still live: the next allocation must not hand it out again.
    void* c = boot::heap_alloc(8);
    EXPECT_NE(c, a);
    EXPECT_EQ(boot::heap_count, 2);
}

TEST_F(Heap, FailsWithoutWrapNearTopOfAddressSpace) {
    // Addresses only; nothing is dereferenced.
    set_up(UINT64_MAX - 0xfff, UINT64_MAX - 0xf);
    expect_fails(INT32_MAX);
    EXPECT_NE(boot::heap_alloc(0xfe0), nullptr);

    set_up(UINT64_MAX - 0xfff, 0);  // no limit
    expect_fails(INT32_MAX);
    boot::heap_ptr = UINT64_MAX - 3;  // rounding up would wrap
    expect_fails(0);
}

TEST_F(Heap, NothingIsHandedOutBeforeSetUp) {
    set_up(0, 0);
    expect_fails(8);
}

}  // namespace
