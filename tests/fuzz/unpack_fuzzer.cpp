// The payload container, ELF placement and relocation lists of the
// unpacker (unpack_payload), on a 2 MiB output buffer between guard pages.
//
// Input: a mode byte, then
//  - mode bit 0 clear: two bytes of decoded length, one of footprint (in
//    8 KiB steps) and one of virtual offset (in 2 MiB steps), then the
//    frame's bytes as they stand (with mode bit 1 the trailing length word
//    is made to match). Whatever the frame holds, the unpacker reports,
//    halts or returns, and writes nothing outside the buffer.
//  - mode bit 0 set: a well-formed kernel built from the input (segments,
//    their bytes and relocation fields chosen by it) in a frame made with
//    liblz4. The unpacker must accept it, return its entry, and leave the
//    buffer byte for byte as a plain model of placement and relocation
//    says.

#include <lz4.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "decompressor/mm/heap.h"
#include "decompressor/unpack.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t LINK = 0x1000000;
constexpr uint64_t LINK_VIRT = 0xffffffff81000000ull;
constexpr uint64_t BUFFER = 0x200000;  // what output_buffer_size gives for these kernels
constexpr uint8_t FILL = 0xc3;
constexpr uint32_t MAGIC = 0x184C2102;

// The output buffer with a guard page on each side, mapped once.
uint8_t* output_buffer() {
    static uint8_t* buffer = [] {
        const size_t page = 4096;
        auto* m = static_cast<uint8_t*>(
            mmap(nullptr, BUFFER + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        check(m != MAP_FAILED, "mmap");
        mprotect(m, page, PROT_NONE);
        mprotect(m + page + BUFFER, page, PROT_NONE);
        return m + page;
    }();
    return buffer;
}

std::vector<char> errors;
void record_error(const char* message) { errors.assign(message, message + strlen(message) + 1); }

void reset() {
    boot::heap_base = boot::heap_end = boot::heap_ptr = 0;
    boot::heap_count = 0;
    fake::console_reset();
    errors.clear();
}

struct reader {
    const uint8_t* p;
    size_t n;
    uint64_t take(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{n ? (--n, *p++) : uint8_t{0}} << (8 * i);
        return v;
    }
};

void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// Splits decoded data into chunks of at most 8 MiB (one here) behind the
// magic, with the length word at the end.
std::vector<uint8_t> frame_of(const std::vector<uint8_t>& decoded) {
    std::vector<uint8_t> f(8 + LZ4_compressBound(static_cast<int>(decoded.size())));
    put(f, 0, MAGIC, 4);
    const int n =
        LZ4_compress_default(reinterpret_cast<const char*>(decoded.data()), reinterpret_cast<char*>(f.data() + 8),
                             static_cast<int>(decoded.size()), static_cast<int>(f.size() - 8));
    check(n > 0, "compression failed");
    put(f, 4, static_cast<uint32_t>(n), 4);
    f.resize(8 + static_cast<size_t>(n) + 4);
    put(f, 8 + static_cast<size_t>(n), decoded.size(), 4);
    return f;
}

int64_t unpack(const std::vector<uint8_t>& payload, const boot::payload_description& d, uint64_t virt, bool* halted) {
    // The payload ends where its allocation does, so a read past it shows.
    std::vector<uint8_t> exact(payload);
    *halted = false;
    try {
        return boot::unpack_payload(exact.data(), d, output_buffer(), virt, record_error);
    } catch (const fake::halted&) {
        *halted = true;
        return 0;
    }
}

void raw_frame(uint8_t mode, reader in) {
    const uint32_t output_len = static_cast<uint32_t>(in.take(2));
    const uint64_t footprint = in.take(1) * 0x2000;
    const uint64_t virt = LINK + (in.take(1) & 7) * 0x200000;
    std::vector<uint8_t> payload(in.p, in.p + in.n);
    if ((mode & 2) && payload.size() >= 4) put(payload, payload.size() - 4, output_len, 4);
    const boot::payload_description d = {static_cast<uint32_t>(payload.size()), output_len, footprint, footprint};
    if (boot::output_buffer_size(d) != BUFFER) return;  // nothing to decode into
    reset();
    bool halted = false;
    const int64_t r = unpack(payload, d, virt, &halted);
    if (!halted && r == -1) check(!errors.empty(), "-1 without a reported error");
    if (!halted && r != -1) check(errors.empty(), "an error reported, yet accepted");
}

struct segment {
    uint64_t src, len, dest;
    bool load;
};

void well_formed(reader in) {
    // Layout: ELF header, program headers, content, then the table. Every
    // destination and field lies below the table, which placing segments
    // therefore cannot change.
    const unsigned nseg = 1 + static_cast<unsigned>(in.take(1) % 3);
    const unsigned nrel = static_cast<unsigned>(in.take(1) % 16);
    const uint64_t delta = (in.take(1) & 0x3f) * 0x200000;
    const uint64_t entry = LINK + in.take(2);
    std::vector<segment> segs(nseg);
    for (segment& s : segs) {
        s.src = in.take(2);
        s.len = in.take(2);
        s.dest = in.take(2);
        s.load = (in.take(1) & 3) != 0;
    }
    struct reloc {
        int kind;  // 0: 32-bit, 1: inverse, 2: 64-bit
        uint64_t field;
    };
    std::vector<reloc> relocs(nrel);
    for (reloc& r : relocs) {
        r.kind = static_cast<int>(in.take(1) % 3);
        r.field = in.take(2);
    }
    const size_t headers = 64 + 56 * nseg;
    const size_t content = in.n < 0x8000 ? in.n : 0x8000;
    const size_t image = headers + content;
    std::vector<uint8_t> decoded(image, 0);
    memcpy(decoded.data() + headers, in.p, content);
    for (segment& s : segs) {
        s.src %= image;
        s.len %= image - s.src + 1;
        s.dest %= image - s.len + 1;  // below the table: the image's length
    }
    const uint64_t extent = image >= 8 ? image - 8 : 0;
    for (reloc& r : relocs) r.field %= extent + 1;
    decoded[0] = 0x7f, decoded[1] = 'E', decoded[2] = 'L', decoded[3] = 'F';
    put(decoded, 24, entry, 8);
    put(decoded, 32, 64, 8);
    put(decoded, 56, nseg, 2);
    for (unsigned i = 0; i < nseg; ++i) {
        const size_t p = 64 + 56 * i;
        put(decoded, p, segs[i].load ? 1 : 4, 4);
        put(decoded, p + 8, segs[i].src, 8);
        put(decoded, p + 24, LINK + segs[i].dest, 8);
        put(decoded, p + 32, segs[i].len, 8);
        put(decoded, p + 48, segs[i].load ? 0x200000 : 0x10, 8);
    }
    // The table in memory order: 0, 64-bit list, 0, inverse list, 0,
    // 32-bit list; the reader starts at the end.
    for (int kind : {2, 1, 0}) {
        decoded.insert(decoded.end(), 4, 0);
        for (const reloc& r : relocs) {
            if (r.kind != kind) continue;
            decoded.insert(decoded.end(), 4, 0);
            put(decoded, decoded.size() - 4, static_cast<uint32_t>(LINK_VIRT + r.field), 4);
        }
    }

    // The model: placement in header order, then the lists in the order the
    // reader meets them (each list from its end).
    std::vector<uint8_t> want(BUFFER, FILL);
    memcpy(want.data(), decoded.data(), decoded.size());
    for (const segment& s : segs)
        if (s.load) memmove(want.data() + s.dest, want.data() + s.src, s.len);
    if (delta != 0) {
        for (int kind : {0, 1, 2})
            for (size_t i = relocs.size(); i-- > 0;) {
                const reloc& r = relocs[i];
                if (r.kind != kind) continue;
                uint8_t* f = want.data() + r.field;
                if (kind == 2) {
                    const uint64_t v = get(f, 8) + delta;
                    memcpy(f, &v, 8);
                } else {
                    const uint32_t v = static_cast<uint32_t>(get(f, 4)) +
                                       (kind == 0 ? static_cast<uint32_t>(delta) : -static_cast<uint32_t>(delta));
                    memcpy(f, &v, 4);
                }
            }
    }

    const std::vector<uint8_t> payload = frame_of(decoded);
    const boot::payload_description d = {static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(decoded.size()),
                                         0x1000, extent};
    check(boot::output_buffer_size(d) == BUFFER, "buffer size");
    reset();
    memset(output_buffer(), FILL, BUFFER);
    bool halted = false;
    const int64_t r = unpack(payload, d, LINK + delta, &halted);
    check(!halted, "a well-formed kernel halted");
    check(errors.empty(), "a well-formed frame reported an error");
    check(r == static_cast<int64_t>(entry - LINK), "wrong entry offset");
    check(boot::heap_count == 0, "program headers not freed");
    check(memcmp(output_buffer(), want.data(), BUFFER) == 0, "placed image differs from the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    reader in{data + 1, size - 1};
    if (data[0] & 1)
        well_formed(in);
    else
        raw_frame(data[0], in);
    return 0;
}
