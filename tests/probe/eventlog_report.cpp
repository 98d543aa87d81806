/*
 * Finds the TPM event log through the UEFI configuration tables, checks it from end to end and
 * prints a summary line followed by its tagged events. The table header gives size and version,
 * and log_walk then parses the bytes in a single forward pass. For version 2 the opening event
 * must be read first, since it supplies the digest sizes without which later events cannot be
 * stepped over. Tagged events are collected during the pass and printed after it, so a malformed
 * log yields one word and no partial list.
 */
#include "eventlog_report.h"

#include "report_util.h"

namespace probe {
namespace {

// 16 MiB. A larger size field is reported as unreadable before the log is touched.
constexpr uint32_t MAX_LOG = 0x1000000;
// b7799cb0-eca2-4943-9667-1fae07b747fa in its in-memory byte order.
constexpr uint8_t EVENT_LOG_GUID[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                        0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
// The record: u32 size, u32 final_events_preboot_size, u8 version, log.
constexpr uint64_t LOG_OFFSET = 9;

constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr uint32_t SHA256_SIZE = 32;
// Sizes the two algorithm arrays of log_walk, so read_spec_id must reject larger counts.
constexpr uint32_t MAX_ALGORITHMS = 8;
// Further tagged events still count as events but are not kept for printing.
constexpr unsigned MAX_TAGGED = 8;

// tcg_pcr_event (the SHA-1 form every log opens with): pcr, type, 20-byte
// digest, event size, event. The header event's data is the Spec ID event:
// 16-byte signature, ..., algorithm count at 24, {id, digest size} pairs.
constexpr uint64_t PCR_EVENT_SIZE = 28;
// The 28 bytes before the size field plus the 4 of the size itself.
constexpr uint64_t PCR_EVENT_DATA = 32;
constexpr uint64_t SPECID_NUM_ALGS = 24;
constexpr uint64_t SPECID_ALGS = 28;
// Fifteen characters and the terminating zero fill the array, so the comparison covers the zero as
// well.
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// sha256 has meaning only when has_sha256 is set.
struct tagged_event {
    uint32_t pcr, type, id, data_size;
    bool has_sha256;
    uint8_t sha256[SHA256_SIZE];
};

// Walks the log bytes [log, log + size): the header event, then each event
// in the form of the log's version. Returns the number of events after the
// header, or -1 when an event does not fit or the log does not end on an
// event boundary.
class log_walk {
public:
    log_walk(uint64_t log, uint32_t size) : log_(log), end_(log + size) {}

    // The caller passes a zeroed count and room for MAX_TAGGED entries. A version other than 2 is
    // read in the SHA-1 form throughout.
    int64_t run(uint8_t version, tagged_event* tagged, unsigned* tagged_count) {
        uint64_t at = log_;
        if (!fits(at, PCR_EVENT_DATA)) return -1;
        const uint32_t header_size = peek<uint32_t>(at + PCR_EVENT_SIZE);
        if (!fits(at + PCR_EVENT_DATA, header_size)) return -1;
        if (version == 2 && !read_spec_id(at, header_size)) return -1;
        at += PCR_EVENT_DATA + header_size;

        int64_t events = 0;
        while (at < end_) {
            tagged_event e{};
            uint64_t data = 0;
            uint32_t data_size = 0;
            // Both event forms begin with the PCR and the type, so these 8 bytes can be read
            // before choosing a form.
            if (!fits(at, 8)) return -1;
            e.pcr = peek<uint32_t>(at);
            e.type = peek<uint32_t>(at + 4);
            if (version == 2 ? !read_event2(at, &e, &data, &data_size) : !read_event1(at, &data, &data_size)) return -1;
            if (e.type == EV_EVENT_TAG) {
                // TCG_PCClientTaggedEvent: id, data size, data.
                if (data_size < 8) return -1;
                e.id = peek<uint32_t>(data);
                e.data_size = peek<uint32_t>(data + 4);
                // The inner size must account for the whole event: 20 bytes of event data need an
                // inner size of 12.
                if (e.data_size != data_size - 8) return -1;
                if (*tagged_count < MAX_TAGGED) tagged[(*tagged_count)++] = e;
            }
            // The reader has checked that the data fits, so this cannot step past end_. Even an
            // empty event moves forward by its header, so the loop ends.
            at = data + data_size;
            ++events;
        }
        return at == end_ ? events : -1;
    }

private:
    // Comparing with the space left avoids at + n, which could wrap for a large n.
    bool fits(uint64_t at, uint64_t n) const { return at <= end_ && n <= end_ - at; }

    bool read_spec_id(uint64_t header, uint32_t size) {
        const uint64_t spec = header + PCR_EVENT_DATA;
        if (size < SPECID_ALGS || peek<uint32_t>(header + 4) != EV_NO_ACTION) return false;
        for (unsigned i = 0; i < sizeof SPEC_ID_SIGNATURE; ++i)
            if (peek<char>(spec + i) != SPEC_ID_SIGNATURE[i]) return false;
        algorithms_ = peek<uint32_t>(spec + SPECID_NUM_ALGS);
        // The count is bounded before it is multiplied. Two algorithms need 28 + 8 = 36 bytes of
        // header data.
        if (algorithms_ == 0 || algorithms_ > MAX_ALGORITHMS || SPECID_ALGS + 4 * algorithms_ > size) return false;
        for (uint32_t i = 0; i < algorithms_; ++i) {
            alg_id_[i] = peek<uint16_t>(spec + SPECID_ALGS + 4 * i);
            alg_size_[i] = peek<uint16_t>(spec + SPECID_ALGS + 4 * i + 2);
        }
        return true;
    }

    // tcg_pcr_event2: pcr, type, digest count, {algorithm, digest}..., size, data.
    bool read_event2(uint64_t at, tagged_event* e, uint64_t* data, uint32_t* data_size) {
        if (!fits(at, 12)) return false;
        const uint32_t count = peek<uint32_t>(at + 8);
        // An event must carry one digest for each algorithm that the header event announced.
        if (count != algorithms_) return false;
        uint64_t p = at + 12;
        for (uint32_t i = 0; i < count; ++i) {
            if (!fits(p, 2)) return false;
            const uint16_t id = peek<uint16_t>(p);
            // A digest is stored without its length, so the size has to come from the header's
            // list; an unknown algorithm makes the rest of the event impossible to locate.
            uint32_t j = 0;
            while (j < algorithms_ && alg_id_[j] != id) ++j;
            if (j == algorithms_ || !fits(p + 2, alg_size_[j])) return false;
            if (id == TPM_ALG_SHA256 && alg_size_[j] == SHA256_SIZE) {
                e->has_sha256 = true;
                for (uint32_t k = 0; k < SHA256_SIZE; ++k) e->sha256[k] = peek<uint8_t>(p + 2 + k);
            }
            // Skips the algorithm id and its digest: 2 + 32 = 34 bytes for SHA-256.
            p += 2 + alg_size_[j];
        }
        if (!fits(p, 4)) return false;
        *data_size = peek<uint32_t>(p);
        *data = p + 4;
        return fits(*data, *data_size);
    }

    // This form has the layout of the header event. It leaves has_sha256 false, so its tagged
    // events print "none" for the digest.
    bool read_event1(uint64_t at, uint64_t* data, uint32_t* data_size) {
        if (!fits(at, PCR_EVENT_DATA)) return false;
        *data_size = peek<uint32_t>(at + PCR_EVENT_SIZE);
        *data = at + PCR_EVENT_DATA;
        return fits(*data, *data_size);
    }

    uint64_t log_, end_;
    // Stays 0 unless read_spec_id fills the list, which happens for version 2 alone.
    uint32_t algorithms_ = 0;
    uint16_t alg_id_[MAX_ALGORITHMS]{};
    uint16_t alg_size_[MAX_ALGORITHMS]{};
};

void put_tagged(const out& o, unsigned n, const tagged_event& e) {
    o.key_n("event_log.tagged", n);
    const uint64_t values[] = {e.pcr, e.type, e.id, e.data_size};
    for (unsigned i = 0; i < 4; ++i) {
        o.hex(values[i]);
        o.put(",");
    }
    if (!e.has_sha256) {
        o.put("none\n");
        return;
    }
    // 64 hex digits, a newline and the terminating zero make 66 bytes.
    char digest[2 * SHA256_SIZE + 2];
    for (uint32_t k = 0; k < SHA256_SIZE; ++k) {
        digest[2 * k] = "0123456789abcdef"[e.sha256[k] >> 4];
        digest[2 * k + 1] = "0123456789abcdef"[e.sha256[k] & 0xf];
    }
    digest[2 * SHA256_SIZE] = '\n';
    digest[2 * SHA256_SIZE + 1] = 0;
    o.put(digest);
}

}  // namespace

void report_event_log(const boot::boot_params& bp, readable_fn readable, put_fn put) {
    // The key goes out before any check, so each outcome below completes the same line.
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
    // Needs the 9 header bytes checked above, because size is read from them. It counts log bytes
    // only, so the range starts after the header.
    if (size > MAX_LOG || !readable(table + LOG_OFFSET, size)) {
        put("unreadable\n");
        return;
    }
    const uint8_t version = peek<uint8_t>(table + 8);
    // Left uninitialised; only the first tagged_count entries are ever written or printed.
    tagged_event tagged[MAX_TAGGED];
    unsigned tagged_count = 0;
    const int64_t events = log_walk(table + LOG_OFFSET, size).run(version, tagged, &tagged_count);
    const out o{put};
    if (events < 0) {
        put("malformed\n");
        return;
    }
    const uint64_t values[] = {version, size, peek<uint32_t>(table + 4), static_cast<uint64_t>(events)};
    o.list(values, 4);
    for (unsigned i = 0; i < tagged_count; ++i) put_tagged(o, i, tagged[i]);
}

}  // namespace probe
