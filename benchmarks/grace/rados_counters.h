// Counts of the librados calls that each cost one round trip to the
// cluster, gathered by link-time wrappers (-Wl,--wrap=...).
#pragma once

#include <stdint.h>

struct rados_round_trips {
    uint64_t reads;         // rados_read_op_operate
    uint64_t writes;        // rados_write_op_operate
    uint64_t write_erange;  // of those, refused by the version assertion
    uint64_t notifies;      // rados_notify2
};

rados_round_trips rados_round_trips_now();
