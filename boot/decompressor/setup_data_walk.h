#pragma once
#include <stdint.h>

// A walk along a loader's setup_data chain that ends at the last record or
// when the chain loops back on itself (Brent's cycle test), so a chain
// from outside can never hang a reader.

namespace boot {

struct setup_data_walk {
    uint64_t node;  // the current record's address; 0 once the walk has ended
    uint64_t mark = 0;
    uint64_t steps = 0;
    uint64_t stretch = 1;

    explicit setup_data_walk(uint64_t first) : node(first) {}

    // Moves on to the record at next (the current record's `next` field).
    void advance(uint64_t next) {
        if (++steps == stretch) {
            mark = node;
            steps = 0;
            stretch *= 2;
        }
        node = next == mark ? 0 : next;
    }
};

}  // namespace boot
