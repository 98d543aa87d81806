/*
 * Finds the seed table through find_config_table and finishes the line it has begun with the
 * table's address, size and hash, or with a word saying why there are none.
 */
#include "seed_report.h"

#include "report_util.h"

namespace probe {
namespace {

constexpr uint32_t MAX_SEED = 0x10000;
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b in its in-memory byte order.
constexpr uint8_t SEED_GUID[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                   0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};

}  // namespace

void report_random_seed(const boot::boot_params& bp, readable_fn readable, put_fn put) {
    put("PROBE random_seed=");
    const uint64_t table = find_config_table(bp.efi_info, readable, SEED_GUID);
    if (table == 0) {
        put("none\n");
        return;
    }
    if (table == 1 || !readable(table, 4)) {
        put("unreadable\n");
        return;
    }
    const uint32_t size = peek<uint32_t>(table);
    // The size is read from the table itself, so it is bounded before it sets the range to check
    // and hash.
    if (size > MAX_SEED || !readable(table + 4, size)) {
        put("unreadable\n");
        return;
    }
    // An empty seed prints this starting value, 0x811c9dc5.
    uint32_t fnv = 2166136261u;
    for (uint32_t i = 0; i < size; ++i) fnv = (fnv ^ peek<uint8_t>(table + 4 + i)) * 16777619u;
    const uint64_t values[] = {table, size, fnv};
    out{put}.list(values, 3);
}

}  // namespace probe
