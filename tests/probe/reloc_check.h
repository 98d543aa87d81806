#pragma once
// The probe's relocation self-check. Each record names a field of the image
// and what it must hold once the image runs at virt_base: every moving field
// moved by virt_base - PROBE_LINK_VIRT, every absolute one did not move.
// Offsets in a record are self-relative, so the check reads the image
// wherever it lies in memory (in the probe: where it runs; on the host: a
// buffer holding the placed segments).
#include <stdint.h>

#include "probe_layout.h"

namespace probe {

struct reloc_record {
    int32_t field;   // field address minus the address of this member
    int32_t target;  // target address minus the address of this member; addend for inverse kinds
    uint32_t kind;   // PROBE_RELOC_*
    uint32_t reserved;
};
static_assert(sizeof(reloc_record) == 16);

struct reloc_check_result {
    uint32_t checked;
    uint32_t bad;
    uint32_t first_bad;   // index of the first bad record, if any
    uint32_t kinds_seen;  // bit k set when a record of kind k was checked
};

// image: where the image's first byte lies in memory; virt_base: the virtual
// address that byte runs at.
reloc_check_result check_relocations(const reloc_record* begin, const reloc_record* end, const uint8_t* image,
                                     uint64_t virt_base);

}  // namespace probe
