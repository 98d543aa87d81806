/*
 * Checks each relocation record in turn: it reads the named field from the image in memory and
 * compares it with the value its kind demands for virt_base. A mismatch is counted and the walk
 * goes on, so one pass covers the whole table. An empty range gives an all-zero result.
 */
#include "reloc_check.h"

namespace probe {
namespace {

template <typename T>
T load(const uint8_t* p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

const uint8_t* resolve(const int32_t* self) { return reinterpret_cast<const uint8_t*>(self) + *self; }

}  // namespace

reloc_check_result check_relocations(const reloc_record* begin, const reloc_record* end, const uint8_t* image,
                                     uint64_t virt_base) {
    reloc_check_result r{0, 0, 0, 0};
    auto vaddr = [&](const uint8_t* p) { return virt_base + static_cast<uint64_t>(p - image); };
    for (const reloc_record* rec = begin; rec != end; ++rec) {
        const uint8_t* field = resolve(&rec->field);
        uint64_t target = vaddr(resolve(&rec->target));
        bool ok;
        switch (rec->kind) {
            case PROBE_RELOC_64: ok = load<uint64_t>(field) == target; break;
            case PROBE_RELOC_32S: ok = load<uint32_t>(field) == static_cast<uint32_t>(target); break;
            case PROBE_RELOC_32: ok = load<uint32_t>(field) == static_cast<uint32_t>(target - PROBE_KERNEL_MAP); break;
            case PROBE_RELOC_INVERSE:
                // target is a plain addend here, so the address resolved above goes unused. The
                // field's own run address is subtracted, so the expected value falls as the image
                // moves up.
                ok = load<uint32_t>(field) ==
                     static_cast<uint32_t>(PROBE_ABS_ANCHOR + static_cast<int64_t>(rec->target) - vaddr(field));
                break;
            case PROBE_RELOC_ABS64: ok = load<uint64_t>(field) == PROBE_ABS_ANCHOR; break;
            case PROBE_RELOC_ABS32: ok = load<uint32_t>(field) == PROBE_ABS_ANCHOR; break;
            default: ok = false; break;
        }
        if (rec->kind < 32) r.kinds_seen |= 1u << rec->kind;
        // The old count is tested, so first_bad is set once and means nothing while bad is 0.
        if (!ok && r.bad++ == 0) r.first_bad = r.checked;
        ++r.checked;
    }
    return r;
}

}  // namespace probe
