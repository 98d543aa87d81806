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
    uint64_t loop_length = 0;  // set when the walk ended on a loop

    explicit setup_data_walk(uint64_t first) : node(first) {}

    // Moves on to the record at next (the current record's `next` field).
    void advance(uint64_t next) {
        if (++steps == stretch) {
            mark = node;
            steps = 0;
            stretch *= 2;
        }
        if (next == mark) {
            loop_length = steps + 1;
            node = 0;
        } else {
            node = next;
        }
    }
};

// The record whose `next` ends the chain at first: the last record, or in a
// looping chain the one that leads back to the loop's first record (so
// every record lies between first and it). 0 for an empty chain.
// next_of(address) reads a record's `next` field.
template <typename next_fn>
uint64_t setup_data_last(uint64_t first, next_fn next_of) {
    uint64_t last = 0;
    setup_data_walk w(first);
    while (w.node != 0) {
        last = w.node;
        w.advance(next_of(w.node));
    }
    if (w.loop_length == 0) return last;
    // A lead one loop ahead meets the trail at the loop's first record; the
    // lead's previous record closes the loop.
    uint64_t lead = first;
    for (uint64_t i = 0; i < w.loop_length; ++i) {
        last = lead;
        lead = next_of(lead);
    }
    for (uint64_t trail = first; lead != trail; trail = next_of(trail)) {
        last = lead;
        lead = next_of(lead);
    }
    return last;
}

}  // namespace boot
