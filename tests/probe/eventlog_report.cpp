#include "eventlog_report.h"

#include "report_util.h"

namespace probe {
namespace {

constexpr uint32_t MAX_LOG = 0x1000000;
// b7799cb0-eca2-4943-9667-1fae07b747fa in its in-memory byte order.
constexpr uint8_t EVENT_LOG_GUID[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                        0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr uint32_t INITRD_TAG = 0x8F3B22EC;
constexpr uint32_t LOAD_OPTIONS_TAG = 0x8F3B22ED;
constexpr uint64_t LOG_OFFSET = 9;

}  // namespace

void report_event_log(const boot::boot_params& bp, readable_fn readable, put_fn put) {
    put("PROBE event_log=");
    const uint64_t table = find_config_table(bp.efi_info, readable, EVENT_LOG_GUID);
    if (table == 0) {
        put("none\n");
        return;
    }
    if (table == 1 || !readable(table, LOG_OFFSET)) {
        put("unreadable\n");
        return;
    }
    const uint32_t size = peek<uint32_t>(table);
    if (size > MAX_LOG || !readable(table + LOG_OFFSET, size)) {
        put("unreadable\n");
        return;
    }
    uint64_t initrd = 0;
    uint64_t options = 0;
    for (uint64_t i = 0; i + 4 <= size; ++i) {
        const uint32_t w = peek<uint32_t>(table + LOG_OFFSET + i);
        initrd += w == INITRD_TAG;
        options += w == LOAD_OPTIONS_TAG;
    }
    const uint64_t values[] = {peek<uint8_t>(table + 8), size, peek<uint32_t>(table + 4), initrd, options};
    out{put}.list(values, 5);
}

}  // namespace probe
