// Throughput of unpack_payload on a synthetic kernel of more than 64 MiB:
// the time inside the LZ4 decoder, the segment placement and the
// relocation pass, beside liblz4's own decode of the same frame. Each figure
// is the best of several runs in this process, in CPU time of this thread:
// time the thread spends preempted on a shared machine is not counted
// (cache and memory contention still is).
#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "decompressor/lib/console.h"
#include "decompressor/lib/cpu_features.h"
#include "decompressor/lz4_block.h"
#include "decompressor/mm/heap.h"
#include "decompressor/unpack.h"
#include "payload.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t MIB = 1u << 20;
// 16 MiB, the physical address of the first segment. LINK_VIRT is the same place plus
// 0xffffffff80000000, the offset that make_kernel adds for each p_vaddr.
constexpr uint64_t LINK = 0x1000000;
constexpr uint64_t LINK_VIRT = 0xffffffff81000000ull;
constexpr int RUNS = 15;

double now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double seconds_since(double t0) { return now() - t0; }

// Time spent inside the decoder during the current unpack.
double decode_seconds = 0;

// Deterministic: the same seed gives the same payload, so figures from different runs describe the
// same work.
struct rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// Code-like bytes: back-references, zero runs and low-entropy words.
void fill_compressible(uint8_t* p, uint64_t n, rng& r) {
    // Works in whole 16-byte blocks; a shorter tail would stay as it was.
    for (uint64_t i = 0; i + 16 <= n; i += 16) {
        uint64_t x = r.next();
        // A distance of 16 to 4096 bytes in steps of 16: if (x >> 8) % 256 is 3, the block 64
        // bytes back is copied.
        uint64_t back = 16 * (1 + (x >> 8) % 256);
        // Half of the values of x % 8 choose a back-reference, a quarter zeros and a quarter
        // masked words. Near the start, where the distance would reach before p, a back-reference
        // turns into zeros because its x % 8 is also below 6.
        if (x % 8 < 4 && i >= back) {
            std::memcpy(p + i, p + i - back, 16);
            // Usually changes one byte of the copy, so matches are broken up as in real code and
            // do not merge into very long ones.
            p[i + (x >> 20) % 16] ^= static_cast<uint8_t>(x >> 40);
        } else if (x % 8 < 6) {
            std::memset(p + i, 0, 16);
        } else {
            // The masks clear half of the bits, which leaves words that are neither constant nor
            // fully random.
            uint64_t a = r.next() & 0x0f0f0f0f0f0f0f0full, b = r.next() & 0x00ff00ff0f0f0f0full;
            std::memcpy(p + i, &a, 8);
            std::memcpy(p + i + 8, &b, 8);
        }
    }
}

void fill_random(uint8_t* p, uint64_t n, rng& r) {
    for (uint64_t i = 0; i + 8 <= n; i += 8) {
        uint64_t x = r.next();
        std::memcpy(p + i, &x, 8);
    }
}

// Overwrites in place and does not grow b, so the range must already exist.
void put(bytes& b, size_t off, const void* v, size_t n) { std::memcpy(b.data() + off, v, n); }

// The uncompressed payload (ELF image, then relocation table) with the totals needed for the
// report. segment_sizes is in file order, which run_libc_placement depends on.
struct synthetic_kernel {
    bytes decoded;
    boot::payload_description desc;
    uint64_t placed_bytes;
    uint64_t relocations;
    std::vector<uint64_t> segment_sizes;
};

// Three 2 MiB-aligned PT_LOADs (24 MiB code-like, 24 MiB code-like, 16 MiB
// random), each moving down 2 MiB when placed, and a relocation table with
// about one field per 140 bytes.
synthetic_kernel make_kernel() {
    struct seg {
        uint64_t size;
        bool random;
    } segs[] = {{24 * MIB, false}, {24 * MIB, false}, {16 * MIB, true}};
    uint64_t image = 0;
    for (const auto& s : segs) image += s.size;
    synthetic_kernel k;
    // The first 2 MiB hold the ELF and program headers, the segments follow. Starting from zeros
    // leaves the header fields that are not set below at 0.
    k.decoded.assign(2 * MIB + image, 0);
    bytes& d = k.decoded;
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    put(d, 0, ident, sizeof ident);
    // The entry lies 0x1000 above the link address, the value run_unpack expects back. The program
    // headers follow directly after the 64-byte ELF header.
    uint64_t entry = LINK + 0x1000, phoff = 64;
    uint16_t phnum = 3;
    // Offsets 24, 32 and 56 of an ELF64 header are e_entry, e_phoff and e_phnum.
    put(d, 24, &entry, 8);
    put(d, 32, &phoff, 8);
    put(d, 56, &phnum, 2);
    rng r{42};
    uint64_t paddr = LINK, offset = 2 * MIB;
    for (int i = 0; i < 3; ++i) {
        // One ELF64 program header of type PT_LOAD. File size and memory size are equal, so no
        // segment has a zero-filled tail.
        uint8_t ph[56] = {};
        uint32_t type = 1;
        uint64_t vaddr = paddr + 0xffffffff80000000ull, align = 2 * MIB;
        std::memcpy(ph, &type, 4);
        std::memcpy(ph + 8, &offset, 8);
        std::memcpy(ph + 16, &vaddr, 8);
        std::memcpy(ph + 24, &paddr, 8);
        std::memcpy(ph + 32, &segs[i].size, 8);
        std::memcpy(ph + 40, &segs[i].size, 8);
        std::memcpy(ph + 48, &align, 8);
        put(d, 64 + 56 * i, ph, 56);
        (segs[i].random ? fill_random : fill_compressible)(d.data() + offset, segs[i].size, r);
        offset += segs[i].size;
        paddr += segs[i].size;
        k.segment_sizes.push_back(segs[i].size);
    }
    k.placed_bytes = image;

    std::vector<uint32_t> list64, inverse32, list32;
    // The three strides are multiples of 64, and within 64 bytes the fields start at 0 (8 bytes),
    // 36 and 32 (4 bytes each), so no two relocated fields overlap. Only the low 32 bits of each
    // address are stored; they start at 0x81000000, so sign extension gives the full address back.
    for (uint64_t off = 0; off + 8 <= image; off += 192) list64.push_back(static_cast<uint32_t>(LINK_VIRT + off));
    for (uint64_t off = 100; off + 4 <= image; off += 512) list32.push_back(static_cast<uint32_t>(LINK_VIRT + off));
    for (uint64_t off = 4000; off + 4 <= image; off += 4096)
        inverse32.push_back(static_cast<uint32_t>(LINK_VIRT + off));
    k.relocations = list64.size() + inverse32.size() + list32.size();
    // Each list is a zero word followed by its entries, in the order 64-bit, inverse 32-bit,
    // 32-bit. Read from the end of the payload downwards, each list therefore stops at its zero.
    for (auto* l : {&list64, &inverse32, &list32}) {
        const uint32_t zero = 0;
        const auto* z = reinterpret_cast<const uint8_t*>(&zero);
        d.insert(d.end(), z, z + 4);
        const auto* e = reinterpret_cast<const uint8_t*>(l->data());
        d.insert(d.end(), e, e + 4 * l->size());
    }
    // The compressed length is not known yet; main sets input_len once the frame exists.
    k.desc = {0, static_cast<uint32_t>(d.size()), image + 4 * MIB, image};
    return k;
}

void report_error(const char* message) {
    std::fprintf(stderr, "unpack error: %s\n", message);
    std::exit(1);
}

double run_unpack(const bytes& frame, const boot::payload_description& d, uint8_t* out, uint64_t virt, double* decode) {
    // Clears the heap state left by the previous run, so that each run starts from the same point.
    boot::heap_base = boot::heap_end = boot::heap_ptr = 0;
    boot::heap_count = 0;
    // lz4_decode_block adds to this for each block, so it must be zero before the unpack begins.
    decode_seconds = 0;
    const double t0 = now();
    int64_t r = boot::unpack_payload(frame.data(), d, out, virt, report_error);
    double t = seconds_since(t0);
    // The entry's offset from the link address, the same for both values of virt that main uses.
    // Anything else means the timing is of a broken unpack, so the program stops.
    if (r != 0x1000) {
        std::fprintf(stderr, "unexpected result %lld\n", static_cast<long long>(r));
        std::exit(1);
    }
    *decode = decode_seconds;
    return t;
}

// liblz4 alone over the same frame: every chunk into its place.
double run_pure_decode(const bytes& frame, uint32_t total, uint8_t* out) {
    const double t0 = now();
    // Skips the 4-byte magic in front and leaves the last 4 bytes of the frame out of the chunk
    // loop.
    size_t in = 4, end = frame.size() - 4;
    uint64_t pos = 0;
    while (in + 4 <= end && pos < total) {
        uint32_t n;
        std::memcpy(&n, frame.data() + in, 4);
        in += 4;
        // Every chunk decodes to 8 MiB except the last, which holds the rest. The payload is a
        // little under 68 MiB, so there are eight full chunks and one of less than 4 MiB.
        int want = static_cast<int>(std::min<uint64_t>(8 * MIB, total - pos));
        if (LZ4_decompress_safe(reinterpret_cast<const char*>(frame.data() + in), reinterpret_cast<char*>(out + pos),
                                static_cast<int>(n), want) != want) {
            std::fprintf(stderr, "liblz4 failed on the frame\n");
            std::exit(1);
        }
        in += n;
        pos += static_cast<uint64_t>(want);
    }
    return seconds_since(t0);
}

// The C library's memmove over the same segment moves, as a floor for the
// placement pass (both are bound by memory bandwidth).
double run_libc_placement(const synthetic_kernel& k, uint8_t* out) {
    const double t0 = now();
    // Source stays 2 MiB above destination, so a segment overlaps its own target and memmove is
    // needed. Going upwards is safe for the next segment: the first ends at 24 MiB, while the
    // second is read from 26 MiB.
    uint64_t dest = 0, src = 2 * MIB;
    for (uint64_t size : k.segment_sizes) {
        std::memmove(out + dest, out + src, size);
        dest += size;
        src += size;
    }
    return seconds_since(t0);
}

double mib_per_s(uint64_t n, double s) { return static_cast<double>(n) / MIB / s; }

}  // namespace

// The seam, as on the host elsewhere, with the time inside liblz4 counted.
extern "C" int lz4_decode_block(const uint8_t* block, uint8_t* out, uint32_t compressed_size, uint32_t dest_len) {
    // Replaces the decoder that unpack_payload calls, so decoding can be timed apart from the rest
    // of the unpack.
    const double t0 = now();
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(out),
                                static_cast<int>(compressed_size), static_cast<int>(dest_len));
    decode_seconds += seconds_since(t0);
    return r;
}

namespace boot {
void warn_message(const char* message) { std::fprintf(stderr, "\n\n%s\n\n", message); }
void fatal_error(const char* message) {
    std::fprintf(stderr, "fatal: %s\n", message);
    std::exit(1);
}
}  // namespace boot

int main() {
    synthetic_kernel k = make_kernel();
    auto frame = buildtools::make_lz4_legacy_frame(k.decoded);
    if (!frame) {
        std::fprintf(stderr, "compression failed\n");
        return 1;
    }
    // Must come before output_buffer_size, which takes the description.
    k.desc.input_len = static_cast<uint32_t>(frame->size());
    const uint64_t size = boot::output_buffer_size(k.desc);
    std::vector<uint8_t> out(size), pure(size);
    const uint64_t total = k.desc.output_len;
    // 200 MiB above the link address and still 2 MiB aligned, so the unpack has to adjust the
    // relocation fields.
    const uint64_t moved = LINK + 100 * 2 * MIB;

    double best_pure = 1e9, best_libc_placement = 1e9, best_link = 1e9, best_link_decode = 1e9, best_moved = 1e9,
           best_moved_decode = 1e9;
    double decode;
    run_pure_decode(*frame, k.desc.output_len, pure.data());  // touches every page once
    // An untimed first run, which also touches the pages of out before measuring starts.
    run_unpack(*frame, k.desc, out.data(), LINK, &decode);
    // The variants take turns within each round, so a slow phase of the machine affects them
    // alike. The pure decode comes first and restores the buffer that run_libc_placement shifts.
    for (int i = 0; i < RUNS; ++i) {
        best_pure = std::min(best_pure, run_pure_decode(*frame, k.desc.output_len, pure.data()));
        best_libc_placement = std::min(best_libc_placement, run_libc_placement(k, pure.data()));
        double t = run_unpack(*frame, k.desc, out.data(), LINK, &decode);
        // The decode time is taken from the run with the best total, not minimised on its own, so
        // that the subtraction below concerns a single run.
        if (t < best_link) best_link = t, best_link_decode = decode;
        t = run_unpack(*frame, k.desc, out.data(), moved, &decode);
        if (t < best_moved) best_moved = t, best_moved_decode = decode;
    }
    // Both passes are found by subtraction. With 70 ms in all and 60 ms decoding, placement is 10
    // ms; a relocated run of 85 ms with 62 ms decoding then leaves 23 - 10 = 13 ms for relocation.
    const double placement = best_link - best_link_decode;
    const double relocation = (best_moved - best_moved_decode) - placement;

    std::printf(
        "payload: %.1f MiB decoded (%.1f MiB in PT_LOADs, %llu relocations), frame %.1f MiB (%.2f:1), %llu chunks\n",
        static_cast<double>(total) / MIB, static_cast<double>(k.placed_bytes) / MIB,
        static_cast<unsigned long long>(k.relocations), static_cast<double>(frame->size()) / MIB,
        static_cast<double>(total) / static_cast<double>(frame->size()),
        static_cast<unsigned long long>((total + 8 * MIB - 1) / (8 * MIB)));
    std::printf("best of %d runs\n", RUNS);
    std::printf("  liblz4 decode alone      %8.2f ms  %8.0f MiB/s decoded\n", best_pure * 1e3,
                mib_per_s(total, best_pure));
    std::printf("  unpack at link address  %8.2f ms\n", best_link * 1e3);
    std::printf("    decode                %8.2f ms  %8.0f MiB/s decoded\n", best_link_decode * 1e3,
                mib_per_s(total, best_link_decode));
    std::printf("    placement             %8.2f ms  %8.0f MiB/s moved\n", placement * 1e3,
                mib_per_s(k.placed_bytes, placement));
    std::printf("    (C library memmove of the same segments %.2f ms, %.0f MiB/s)\n", best_libc_placement * 1e3,
                mib_per_s(k.placed_bytes, best_libc_placement));
    std::printf("  unpack relocated        %8.2f ms\n", best_moved * 1e3);
    std::printf("    relocation            %8.2f ms  %8.1f M fields/s\n", relocation * 1e3,
                static_cast<double>(k.relocations) / 1e6 / relocation);
    std::printf("  whole unpack / liblz4 decode alone: %.2f at the link address (goal <= 1.10), %.2f relocated (goal "
                "<= 1.20)\n",
                best_link / best_pure, best_moved / best_pure);
    std::printf("  segment bytes copied by %s\n",
                boot::cpu_has_fast_string_copy() ? "REP MOVSB (the CPU reports ERMS or FSRM)" : "the word loop");
    return 0;
}
