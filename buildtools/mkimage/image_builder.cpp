/*
 * Builds the bootable image in memory from two separately linked flat binaries and their symbol
 * tables. The symbol tables are parsed into maps, from which the two check steps fill layout
 * records while they verify the bytes against them. Joining then relies on those checked offsets
 * to pad, concatenate and patch the setup header, and the PE step rewrites the section table
 * inside the joined bytes. The CRC goes in last because it covers each byte before it. A failing
 * step sets the error text and stops the chain, so no partial image is returned.
 */
#include "image_builder.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "boot/kernel_info.h"
#include "boot/setup_header.h"
#include "decompressor/unpack.h"
#include "pe_format.h"

namespace mkimage {
namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t PAGE = 0x1000;
constexpr uint32_t HEAD64_OFFSET = 0x200;
constexpr uint32_t HANDOVER64_DISTANCE = 0x200;
constexpr uint32_t KERNEL_VERSION_BASE = 0x200;  // kernel_version counts from the jump
constexpr uint32_t SETUP_STACK_SIZE = 0x400;
constexpr uint32_t COMPAT_ENTRY_OFFSET = 4;  // u32 entry inside the record
constexpr uint32_t COMPAT_RECORD_SIZE = 8;

// Works for any nonzero a, not just powers of two, and leaves exact multiples alone: with a =
// 0x1000, 0x1001 becomes 0x2000 and 0x2000 stays. The sum must not overflow 64 bits.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Copies instead of casting a pointer because fields may be unaligned; the setup header itself
// starts at the odd offset 0x1f1. There is no bounds check, so the caller must know that off plus
// the size of T lies within b. Bytes are taken in host order.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t off) {
    T v{};
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// The counterpart of get, with the same precondition on bounds. T decides how many bytes are
// overwritten, which is why the callers that fill header fields spell it out.
template <typename T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Looks up the symbols a part must define; reports the first missing one.
bool lookup(const symbol_table& syms, const char* part, std::initializer_list<std::pair<const char*, uint64_t*>> want,
            std::string& error) {
    // Outputs are written as the names are found, so after a failure those ahead of the missing
    // one are already set.
    for (auto& [name, out] : want) {
        auto it = syms.find(name);
        if (it == syms.end()) {
            error = std::string(part) + ": symbol " + name + " is not defined";
            return false;
        }
        *out = it->second;
    }
    return true;
}

// Offset of a header field from the start of the real-mode part. As that part comes first in the
// image, the same offset serves both the input binary and the joined image.
#define HDR_OFFSET(field) (boot::SETUP_HEADER_FILE_OFFSET + offsetof(boot::setup_header, field))

}  // namespace

// Adds to out without clearing it, and a repeated name keeps its last value. For example, "hdr T
// 1f1 7b" stores hdr = 0x1f1; the size is not read. Lines with fewer than two words are skipped.
bool parse_nm_output(const std::string& text, symbol_table& out, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name, type, value;
        if (!(f >> name >> type)) continue;
        if (!(f >> value)) {
            if (type == "U" || type == "w" || type == "v") continue;  // undefined: no value
            error = "nm output: no value in line: " + line;
            return false;
        }
        char* end = nullptr;
        // The end pointer must reach the terminator, so a value with trailing characters that are
        // not hex digits is an error rather than a shortened number.
        const unsigned long long v = std::strtoull(value.c_str(), &end, 16);
        if (value.empty() || *end != '\0') {
            error = "nm output: bad value in line: " + line;
            return false;
        }
        out[name] = v;
    }
    return true;
}

// Base 0 lets the prefix choose the radix: 0x10 is 16, 10 is ten and 010 is eight. A value with
// anything after the number, such as 16UL or one in parentheses, is left out of the map, and the
// caller then sees the name as absent.
std::map<std::string, uint64_t> parse_defines(const std::string& text) {
    std::map<std::string, uint64_t> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string hash, name, value;
        if (!(f >> hash >> name >> value) || hash != "#define") continue;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
        if (*end == '\0') out[name] = v;
    }
    return out;
}

uint32_t crc32_register(const uint8_t* data, size_t size, uint32_t crc) {
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch. As no inversion is done at the end, a
        // returned value can be passed back in to continue over more data.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

// An example for the formula: a decoded length of 0x1000000 gives ahead = 0x1000000 + 0x10000 +
// 0x20000 = 0x1030000. With a payload of 0x800000 bytes the extraction offset is 0x830000, and a
// memory size of 0x900000 makes the formula 0x1130000.
init_size_terms compute_init_size(const init_size_inputs& in) {
    init_size_terms t{};
    const uint64_t out = in.payload_output_len;
    const uint64_t ahead = out + out / 256 + 0x20000;
    // The comparison guards the unsigned subtraction, which would wrap for a payload at least as
    // long as the padded output needs.
    const uint64_t extraction_offset = ahead > in.payload_length ? round_up(ahead - in.payload_length, PAGE) : 0;
    t.formula = in.memory_size + extraction_offset;
    const uint64_t written = boot::output_extent(out, in.kernel_footprint);
    t.output_buffer = boot::output_buffer_size(out, in.kernel_footprint);
    // Size of what follows the payload in memory. With the copy ending at init_size, that part
    // starts at init_size - live, so init_size must be at least written + live. For a memory size
    // of 0x900000 and a payload end of 0x810000, live is 0xf0000; with 0x1400000 bytes written the
    // term is 0x14f0000.
    const uint64_t live = in.memory_size > in.payload_end ? in.memory_size - in.payload_end : 0;
    t.live_part = round_up(written + live, PAGE);
    t.init_size = std::max({t.formula, t.output_buffer, t.live_part});
    return t;
}

namespace {

// Lets a check record its message and return false in one statement.
[[nodiscard]] bool refused(std::string& error, std::string msg) {
    error = std::move(msg);
    return false;
}

// Where the real-mode link put what the builder checks and fills.
struct realmode_layout {
    // Symbol values, used as offsets from the start of the real-mode part and therefore also of
    // the image.
    uint64_t hdr, hdr_end, setup_entry, compat, version, signature, data_end, bss_end, end;
    uint64_t heap_end;  // heap_end_ptr's value
};

// Where the protected-mode link put the entries, the payload, kernel_info,
// .data, the CRC word and the ends in the file and in memory.
struct pmode_layout {
    // Offsets from the start of the protected-mode part. Their place in the image is found by
    // adding the real-mode part's end.
    uint64_t head, head64, payload, payload_end, handover32, handover64, pe_entry, pe_entry32, kinfo, data_start,
        crc_word, file_end, mem_end;
    uint64_t payload_length;
};

// The real-mode part: the setup header at its place, the jump, version
// string, signature and .compat record, and a size the header can state.
[[nodiscard]] bool check_realmode_part(const image_parts& p, realmode_layout& l, std::string& error) {
    if (!lookup(p.realmode_symbols, "real-mode part",
                {{"hdr", &l.hdr},
                 {"hdr_end", &l.hdr_end},
                 {"setup_entry", &l.setup_entry},
                 {"compat_record", &l.compat},
                 {"kernel_version_string", &l.version},
                 {"setup_signature", &l.signature},
                 {"setup_data_end", &l.data_end},
                 {"setup_bss_end", &l.bss_end},
                 {"realmode_part_end", &l.end}},
                error))
        return false;
    const std::vector<uint8_t>& rm = p.realmode;
    if (l.hdr != boot::SETUP_HEADER_FILE_OFFSET || l.hdr_end != l.hdr + sizeof(boot::setup_header))
        return refused(error, "real-mode part: setup header at " + hex(l.hdr) + "-" + hex(l.hdr_end) +
                                  ", expected 0x1f1-0x26c");
    // The header states the size in one byte as sectors minus one: 0x4000 bytes are 32 sectors,
    // stored as 31. The largest size that passes is 0x20000, stored as 255.
    if (l.end % PAGE != 0 || l.end < 2 * PAGE || l.end / SECTOR - 1 > 0xff)
        return refused(error,
                       "real-mode part: size " + hex(l.end) + " is not a whole number of pages up to 255 sectors");
    // The flat binary stops where initialised data ends, since .bss takes no file space. The gap
    // up to the part's end is zero-filled when the parts are joined.
    if (rm.size() > l.end || rm.size() != l.data_end)
        return refused(error, "real-mode part: " + hex(rm.size()) + " bytes, its initialised data ends at " +
                                  hex(l.data_end) + ", room " + hex(l.end));
    // The position is compared first; as data_end equals the binary's size, the word read is then
    // the last four bytes.
    if (l.signature + 4 != l.data_end || get<uint32_t>(rm, l.signature) != boot::SETUP_SIGNATURE)
        return refused(error, "real-mode part: setup signature is not the last word of its initialised data");
    if (get<uint32_t>(rm, HDR_OFFSET(header)) != boot::SETUP_HEADER_MAGIC ||
        get<uint16_t>(rm, HDR_OFFSET(version)) != boot::BOOT_PROTOCOL_VERSION ||
        get<uint16_t>(rm, HDR_OFFSET(boot_flag)) != boot::BOOT_FLAG_MAGIC)
        return refused(error, "real-mode part: setup header constants do not match the boot records");
    // 0xeb is the x86 short jump, whose displacement counts from the byte after the two-byte
    // instruction. A setup_entry at 0x26c needs the displacement 0x6a, as 0x200 + 2 + 0x6a =
    // 0x26c.
    const uint8_t* jump = rm.data() + HDR_OFFSET(jump);
    if (jump[0] != 0xeb || HDR_OFFSET(jump) + 2 + jump[1] != l.setup_entry)
        return refused(error, "real-mode part: the jump at 0x200 does not reach setup_entry at " + hex(l.setup_entry));
    // The lower bound keeps the later subtraction of KERNEL_VERSION_BASE from wrapping. The search
    // for the terminator stops at the end of the initialised data.
    if (l.version < KERNEL_VERSION_BASE || l.version >= l.data_end ||
        !std::memchr(rm.data() + l.version, 0, l.data_end - l.version))
        return refused(error, "real-mode part: version string outside the initialised data or not terminated");
    // The record has to start a page because it opens a PE section of its own. Its first two bytes
    // are checked here; the entry at offset 4 is filled in once the parts are joined.
    if (l.compat % PAGE != 0 || l.compat + COMPAT_RECORD_SIZE > l.data_end || rm[l.compat] != 1 ||
        rm[l.compat + 1] != COMPAT_RECORD_SIZE)
        return refused(error, "real-mode part: no .compat record on a page boundary at " + hex(l.compat));
    // The stack sits above .bss, and the stored value is 0x200 below the real end: a .bss end of
    // 0x3c00 gives 0x3c00 + 0x400 - 0x200 = 0x3e00.
    l.heap_end = l.bss_end + SETUP_STACK_SIZE - KERNEL_VERSION_BASE;
    if (l.heap_end > 0xffff) return refused(error, "real-mode part: heap end " + hex(l.heap_end) + " does not fit u16");
    return true;
}

// The protected-mode part: entries at their places inside .text, the
// payload as the build constants describe it, kernel_info, and a free CRC
// word at the sector-aligned end of the file.
[[nodiscard]] bool check_pmode_part(const image_parts& p, pmode_layout& l, std::string& error) {
    if (!lookup(p.pmode_symbols, "protected-mode part",
                {{"_head", &l.head},
                 {"head64_entry", &l.head64},
                 {"kernel_payload", &l.payload},
                 {"kernel_payload_end", &l.payload_end},
                 {"mixed_mode_handover32", &l.handover32},
                 {"handover_entry", &l.handover64},
                 {"pe_image_entry", &l.pe_entry},
                 {"mixed_mode_pe_entry32", &l.pe_entry32},
                 {"kernel_info", &l.kinfo},
                 {"image_data_start", &l.data_start},
                 {"image_crc_word", &l.crc_word},
                 {"image_data_end", &l.file_end},
                 {"image_end", &l.mem_end}},
                error))
        return false;
    const std::vector<uint8_t>& pm = p.pmode;
    if (l.head != 0 || l.head64 != HEAD64_OFFSET)
        return refused(error, "protected-mode part: _head at " + hex(l.head) + " and head64_entry at " + hex(l.head64) +
                                  ", expected 0 and 0x200");
    // The setup header receives only the 32-bit handover offset, so the 64-bit entry must lie at
    // this fixed distance from it.
    if (l.handover64 != l.handover32 + HANDOVER64_DISTANCE)
        return refused(error, "protected-mode part: handover_entry is not 0x200 after mixed_mode_handover32");
    // Sector alignment also makes the size a multiple of 16, the unit of syssize. The CRC word
    // must be the last four bytes because write_crc finds it from the end of the image.
    if (pm.size() != l.file_end || l.file_end % SECTOR != 0 || l.crc_word + 4 != l.file_end)
        return refused(error, "protected-mode part: " + hex(pm.size()) + " bytes, expected " + hex(l.file_end) +
                                  " ending in the CRC word at a sector end");
    // .data becomes a separate PE section, hence the page alignment. A memory end not below the
    // file end keeps its memory size at least as large as its file size.
    if (l.data_start % PAGE != 0 || l.data_start >= l.file_end || l.mem_end % PAGE != 0 || l.mem_end < l.file_end)
        return refused(error, "protected-mode part: .data at " + hex(l.data_start) + ", memory end " + hex(l.mem_end) +
                                  " not page-aligned or out of order");
    for (uint64_t entry : {l.handover32, l.handover64, l.pe_entry, l.pe_entry32})
        if (entry >= l.data_start)
            return refused(error, "protected-mode part: an entry lies outside .text: " + hex(entry));
    // The slot must be zero so that writing the CRC does not destroy linked data.
    if (get<uint32_t>(pm, l.crc_word) != 0) return refused(error, "protected-mode part: the CRC word slot is not free");
    // This may wrap when the symbols are out of order, but the next test rejects that case before
    // the length is used. The minimum of 8 leaves room for the leading magic and the trailing
    // length word.
    l.payload_length = l.payload_end - l.payload;
    if (l.payload_end < l.payload || l.payload_end > l.data_start || l.payload_length < 8)
        return refused(error, "protected-mode part: payload at " + hex(l.payload) + "-" + hex(l.payload_end) +
                                  " out of place");
    if (l.payload_length != p.payload_input_len)
        return refused(error, "payload: " + hex(l.payload_length) + " bytes in the image, payload_input_len " +
                                  hex(p.payload_input_len));
    if (get<uint32_t>(pm, l.payload) != boot::LZ4_LEGACY_MAGIC ||
        get<uint32_t>(pm, l.payload_end - 4) != p.payload_output_len)
        return refused(error, "payload: no LZ4 legacy frame ending in the decoded length " + hex(p.payload_output_len));
    if (l.kinfo + sizeof(boot::kernel_info) > l.data_start || get<uint32_t>(pm, l.kinfo) != boot::KERNEL_INFO_MAGIC ||
        get<uint32_t>(pm, l.kinfo + offsetof(boot::kernel_info, size)) != sizeof(boot::kernel_info))
        return refused(error, "protected-mode part: no kernel_info record at " + hex(l.kinfo));
    return true;
}

// Joins the parts (the real-mode part padded to its size) and fills the
// setup header fields and the .compat entry that depend on the links.
[[nodiscard]] bool join_parts(const image_parts& p, const realmode_layout& rl, const pmode_layout& pl,
                              std::vector<uint8_t>& img, std::string& error) {
    // The initialiser is positional and must follow the member order of init_size_inputs.
    const init_size_terms init =
        compute_init_size({pl.mem_end, pl.payload_length, pl.payload_end, p.payload_output_len, p.kernel_footprint});
    // Tested before any narrowing, so the casts to 32 bits below and in the PE step do not cut off
    // these totals.
    const uint64_t size_of_image = rl.end + pl.mem_end;
    if (size_of_image > 0xffffffffu || init.init_size > 0xffffffffu)
        return refused(error, "image: " + hex(size_of_image) + " bytes in memory, init_size " + hex(init.init_size) +
                                  ": too large for the 32-bit fields");
    img = p.realmode;
    // Padding makes the protected-mode part start exactly at rl.end, the position that the sector
    // count and the PE sections state.
    img.resize(rl.end, 0);
    img.insert(img.end(), p.pmode.begin(), p.pmode.end());
    put<uint8_t>(img, HDR_OFFSET(setup_sects), static_cast<uint8_t>(rl.end / SECTOR - 1));
    put<uint32_t>(img, HDR_OFFSET(syssize), static_cast<uint32_t>(p.pmode.size() / 16));
    put<uint16_t>(img, HDR_OFFSET(kernel_version), static_cast<uint16_t>(rl.version - KERNEL_VERSION_BASE));
    put<uint16_t>(img, HDR_OFFSET(heap_end_ptr), static_cast<uint16_t>(rl.heap_end));
    // Payload, handover and kernel_info offsets count from the protected-mode part, so rl.end is
    // not added to them.
    put<uint32_t>(img, HDR_OFFSET(payload_offset), static_cast<uint32_t>(pl.payload));
    put<uint32_t>(img, HDR_OFFSET(payload_length), static_cast<uint32_t>(pl.payload_length));
    put<uint32_t>(img, HDR_OFFSET(init_size), static_cast<uint32_t>(init.init_size));
    put<uint32_t>(img, HDR_OFFSET(handover_offset), static_cast<uint32_t>(pl.handover32));
    put<uint32_t>(img, HDR_OFFSET(kernel_info_offset), static_cast<uint32_t>(pl.kinfo));
    // Unlike the header offsets above, this entry counts from the start of the image: with rl.end
    // at 0x4000, an entry at 0x1000 is stored as 0x5000.
    put<uint32_t>(img, rl.compat + COMPAT_ENTRY_OFFSET, static_cast<uint32_t>(rl.end + pl.pe_entry32));
    return true;
}

// Fills the PE section table (.setup, .compat, .text, .data) and the
// optional header's sizes, entry and base of code.
[[nodiscard]] bool fill_pe_headers(const realmode_layout& rl, const pmode_layout& pl, std::vector<uint8_t>& img,
                                   std::string& error) {
    const uint32_t pe = get<uint32_t>(img, MZ_PE_OFFSET_FIELD);
    const size_t coff = pe + 4, opt = coff + sizeof(coff_header);
    // The headers must end before the setup header, which shares the first sectors with them. The
    // bound is tested ahead of the signature read.
    if (pe + 4 + sizeof(coff_header) + sizeof(pe32plus_optional_header) > rl.hdr ||
        get<uint32_t>(img, pe) != PE_SIGNATURE)
        return refused(error, "real-mode part: no PE signature at " + hex(pe));
    const auto ch = get<coff_header>(img, coff);
    const auto oh = get<pe32plus_optional_header>(img, opt);
    const size_t sections = opt + ch.size_of_optional_header;
    if (oh.magic != PE32PLUS_MAGIC || ch.size_of_optional_header != sizeof oh ||
        sections + ch.number_of_sections * sizeof(section_header) > rl.hdr)
        return refused(error, "real-mode part: the PE headers are not a PE32+ header with its section table");
    // .setup fills the space between the headers and .compat; without this test its size would be
    // zero or wrap.
    if (rl.compat <= oh.size_of_headers) return refused(error, "real-mode part: .compat record inside the headers");
    struct placement {
        uint64_t address, file_size, memory_size;
    };
    // The sections follow each other without gaps. With headers of 0x1000, .compat at 0x3000 and
    // rl.end at 0x4000, .setup is 0x1000-0x3000, .compat 0x3000-0x4000 and .text starts at 0x4000.
    // Only .data can be larger in memory than in the file, by its .bss.
    const std::map<std::string, placement> layout = {
        {".setup", {oh.size_of_headers, rl.compat - oh.size_of_headers, rl.compat - oh.size_of_headers}},
        {".compat", {rl.compat, rl.end - rl.compat, rl.end - rl.compat}},
        {".text", {rl.end, pl.data_start, pl.data_start}},
        {".data", {rl.end + pl.data_start, pl.file_end - pl.data_start, pl.mem_end - pl.data_start}},
    };
    size_t filled = 0;
    for (size_t i = 0; i < ch.number_of_sections; ++i) {
        const size_t at = sections + i * sizeof(section_header);
        auto sh = get<section_header>(img, at);
        // A name that uses all eight bytes has no terminator, so its length is bounded by the
        // field.
        const std::string name(sh.name, strnlen(sh.name, sizeof sh.name));
        auto it = layout.find(name);
        if (it == layout.end()) return refused(error, "real-mode part: unexpected PE section " + name);
        // File offset and virtual address are the same, so one offset locates a byte both in the
        // file and in the loaded image.
        sh.virtual_address = sh.pointer_to_raw_data = static_cast<uint32_t>(it->second.address);
        sh.size_of_raw_data = static_cast<uint32_t>(it->second.file_size);
        sh.virtual_size = static_cast<uint32_t>(it->second.memory_size);
        put(img, at, sh);
        ++filled;
    }
    if (filled != layout.size()) return refused(error, "real-mode part: the section table lacks a section");
    // Edits a copy of the header read earlier, so fields not assigned here keep the values from
    // the real-mode link.
    auto o = oh;
    o.size_of_code = static_cast<uint32_t>(layout.at(".text").memory_size);
    o.size_of_initialized_data = static_cast<uint32_t>(layout.at(".data").memory_size);
    o.address_of_entry_point = static_cast<uint32_t>(rl.end + pl.pe_entry);
    o.base_of_code = static_cast<uint32_t>(rl.end);
    o.size_of_image = static_cast<uint32_t>(rl.end + pl.mem_end);
    put(img, opt, o);
    return true;
}

// The CRC word last, over everything before it.
void write_crc(std::vector<uint8_t>& img) {
    // This is the slot check_pmode_part found free, because the protected-mode part ends the
    // image. Any change to the image after this call makes the word stale.
    const size_t crc_at = img.size() - 4;
    put<uint32_t>(img, crc_at, crc32_register(img.data(), crc_at));
}

}  // namespace

std::optional<std::vector<uint8_t>> build_image(const image_parts& p, std::string& error) {
    realmode_layout rl{};
    pmode_layout pl{};
    std::vector<uint8_t> img;
    // The order matters: joining needs both layouts filled, and the PE step edits the joined
    // bytes. Short-circuit evaluation keeps a later step from running on a layout that failed its
    // check.
    if (!check_realmode_part(p, rl, error) || !check_pmode_part(p, pl, error) || !join_parts(p, rl, pl, img, error) ||
        !fill_pe_headers(rl, pl, img, error))
        return std::nullopt;
    write_crc(img);
    return img;
}

}  // namespace mkimage
