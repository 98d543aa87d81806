#pragma once
#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "decompressor/tables/setup_data_walk.h"
#include "efistub/words.h"

// The stub's additions to a loader's setup_data chain. The chain comes from
// outside and may loop: a record appended where the loop closes cuts it,
// and every record the loader chained stays in the chain.

namespace efi {

// The chain's last record, or null for an empty chain. In a looping chain
// it is the record that leads back into the loop.
inline boot::setup_data* setup_data_tail(const boot::boot_params* bp) {
    const uint64_t last = boot::setup_data_last(bp->hdr.setup_data,
                                                [](uint64_t node) { return words::at<boot::setup_data>(node)->next; });
    return words::at<boot::setup_data>(last);
}

// Links record (whose next is 0) behind tail, or as the chain's first
// record when tail is null.
inline void link_setup_data(boot::boot_params* bp, boot::setup_data* tail, boot::setup_data* record) {
    if (tail == nullptr)
        bp->hdr.setup_data = words::addr(record);
    else
        tail->next = words::addr(record);
}

inline void append_setup_data(boot::boot_params* bp, boot::setup_data* record) {
    link_setup_data(bp, setup_data_tail(bp), record);
}

}  // namespace efi
