#pragma once
// Loaders' setup_data chains of several shapes, loops included, for the
// stub steps that append to a chain, and the check of what they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"

namespace chains {

struct shape {
    const char* what;
    std::vector<int> next;  // record i's successor; -1 ends the chain; record 0 is first
};

inline const std::vector<shape>& shapes() {
    static const std::vector<shape> all = {
        {"one record", {-1}},
        {"three records", {1, 2, -1}},
        {"a record naming itself", {0}},
        {"two records naming each other", {1, 0}},
        {"three records, the last naming the second", {1, 2, 1}},
        {"nine records looping back to the first", {1, 2, 3, 4, 5, 6, 7, 8, 0}},
        {"twenty records, the last naming the thirteenth",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 12}},
    };
    return all;
}

// Places the shape's records (type 0x100 + index) in memory from alloc and
// makes them bp's chain; returns them in chain order.
inline std::vector<boot::setup_data*> place(const shape& s, boot::boot_params* bp,
                                            const std::function<void*(size_t)>& alloc) {
    std::vector<boot::setup_data*> records;
    for (size_t i = 0; i < s.next.size(); ++i)
        records.push_back(static_cast<boot::setup_data*>(alloc(sizeof(boot::setup_data))));
    for (size_t i = 0; i < records.size(); ++i) {
        const int n = s.next[i];
        *records[i] = {n < 0 ? 0 : reinterpret_cast<uintptr_t>(records[n]), 0x100 + static_cast<uint32_t>(i), 0};
    }
    bp->hdr.setup_data = reinterpret_cast<uintptr_t>(records[0]);
    return records;
}

// The chain must now hold every placed record once, in order, then the
// appended one of type `type`, which ends it.
inline void expect_appended(const shape& s, const boot::boot_params* bp, const std::vector<boot::setup_data*>& placed,
                            uint32_t type) {
    std::vector<const boot::setup_data*> got;
    for (uint64_t p = bp->hdr.setup_data; p != 0 && got.size() <= placed.size() + 1;) {
        const auto* r = reinterpret_cast<const boot::setup_data*>(static_cast<uintptr_t>(p));
        got.push_back(r);
        p = r->next;
    }
    ASSERT_EQ(got.size(), placed.size() + 1) << s.what << ": the chain did not end after the new record";
    for (size_t i = 0; i < placed.size(); ++i) EXPECT_EQ(got[i], placed[i]) << s.what << ": record " << i;
    EXPECT_EQ(got.back()->type, type) << s.what;
    EXPECT_EQ(got.back()->next, 0u) << s.what;
}

// A chain walk that never ends fails the test program in seconds, not at
// the test runner's timeout.
struct hang_guard {
    hang_guard() { alarm(20); }
    ~hang_guard() { alarm(0); }
};

}  // namespace chains
