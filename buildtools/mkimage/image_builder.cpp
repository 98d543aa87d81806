#include "image_builder.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "boot/kernel_info.h"
#include "boot/setup_header.h"
#include "pe_format.h"

namespace mkimage {
namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t PAGE = 0x1000;
constexpr uint64_t MIB2 = 0x200000;
constexpr uint32_t LZ4_LEGACY_MAGIC = 0x184c2102;
constexpr uint32_t HEAD64_OFFSET = 0x200;
constexpr uint32_t HANDOVER64_DISTANCE = 0x200;
constexpr uint32_t KERNEL_VERSION_BASE = 0x200;   // kernel_version counts from the jump
constexpr uint32_t SETUP_STACK_SIZE = 0x400;
constexpr uint32_t COMPAT_ENTRY_OFFSET = 4;       // u32 entry inside the record
constexpr uint32_t COMPAT_RECORD_SIZE = 8;

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

template <typename T>
T get(const std::vector<uint8_t>& b, size_t off) {
    T v{};
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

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

#define HDR_OFFSET(field) (boot::SETUP_HEADER_FILE_OFFSET + offsetof(boot::setup_header, field))

}  // namespace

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
        const unsigned long long v = std::strtoull(value.c_str(), &end, 16);
        if (value.empty() || *end != '\0') {
            error = "nm output: bad value in line: " + line;
            return false;
        }
        out[name] = v;
    }
    return true;
}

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
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

init_size_terms compute_init_size(const init_size_inputs& in) {
    init_size_terms t{};
    const uint64_t out = in.payload_output_len;
    const uint64_t ahead = out + out / 256 + 0x20000;
    const uint64_t extraction_offset = ahead > in.payload_length ? round_up(ahead - in.payload_length, PAGE) : 0;
    t.formula = in.memory_size + extraction_offset;
    const uint64_t written = std::max(out, in.kernel_footprint);
    t.output_buffer = round_up(written, MIB2);
    const uint64_t live = in.memory_size > in.payload_end ? in.memory_size - in.payload_end : 0;
    t.live_part = round_up(written + live, PAGE);
    t.init_size = std::max({t.formula, t.output_buffer, t.live_part});
    return t;
}

std::optional<std::vector<uint8_t>> build_image(const image_parts& p, std::string& error) {
    auto fail = [&](const std::string& msg) -> std::optional<std::vector<uint8_t>> {
        error = msg;
        return std::nullopt;
    };

    // --- real-mode part -------------------------------------------------
    uint64_t hdr = 0, hdr_end = 0, setup_entry = 0, compat = 0, version = 0, signature = 0, data_end = 0,
             bss_end = 0, rm_end = 0;
    if (!lookup(p.realmode_symbols, "real-mode part",
                {{"hdr", &hdr}, {"hdr_end", &hdr_end}, {"setup_entry", &setup_entry},
                 {"compat_record", &compat}, {"kernel_version_string", &version},
                 {"setup_signature", &signature}, {"setup_data_end", &data_end},
                 {"setup_bss_end", &bss_end}, {"realmode_part_end", &rm_end}},
                error))
        return std::nullopt;
    if (hdr != boot::SETUP_HEADER_FILE_OFFSET || hdr_end != hdr + sizeof(boot::setup_header))
        return fail("real-mode part: setup header at " + hex(hdr) + "-" + hex(hdr_end) + ", expected 0x1f1-0x26c");
    if (rm_end % PAGE != 0 || rm_end < 2 * PAGE || rm_end / SECTOR - 1 > 0xff)
        return fail("real-mode part: size " + hex(rm_end) + " is not a whole number of pages up to 255 sectors");
    if (p.realmode.size() > rm_end || p.realmode.size() != data_end)
        return fail("real-mode part: " + hex(p.realmode.size()) + " bytes, its initialised data ends at " +
                    hex(data_end) + ", room " + hex(rm_end));
    if (signature + 4 != data_end || get<uint32_t>(p.realmode, signature) != boot::SETUP_SIGNATURE)
        return fail("real-mode part: setup signature is not the last word of its initialised data");
    if (get<uint32_t>(p.realmode, HDR_OFFSET(header)) != boot::SETUP_HEADER_MAGIC ||
        get<uint16_t>(p.realmode, HDR_OFFSET(version)) != boot::BOOT_PROTOCOL_VERSION ||
        get<uint16_t>(p.realmode, HDR_OFFSET(boot_flag)) != boot::BOOT_FLAG_MAGIC)
        return fail("real-mode part: setup header constants do not match the boot records");
    const uint8_t* jump = p.realmode.data() + HDR_OFFSET(jump);
    if (jump[0] != 0xeb || HDR_OFFSET(jump) + 2 + jump[1] != setup_entry)
        return fail("real-mode part: the jump at 0x200 does not reach setup_entry at " + hex(setup_entry));
    if (version < KERNEL_VERSION_BASE || version >= data_end ||
        !std::memchr(p.realmode.data() + version, 0, data_end - version))
        return fail("real-mode part: version string outside the initialised data or not terminated");
    if (compat % PAGE != 0 || compat + COMPAT_RECORD_SIZE > data_end || p.realmode[compat] != 1 ||
        p.realmode[compat + 1] != COMPAT_RECORD_SIZE)
        return fail("real-mode part: no .compat record on a page boundary at " + hex(compat));
    const uint64_t heap_end = bss_end + SETUP_STACK_SIZE - KERNEL_VERSION_BASE;
    if (heap_end > 0xffff) return fail("real-mode part: heap end " + hex(heap_end) + " does not fit u16");

    // --- protected-mode part --------------------------------------------
    uint64_t head = 0, head64 = 0, payload = 0, payload_end = 0, handover32 = 0, handover64 = 0, pe_entry = 0,
             pe_entry32 = 0, kinfo = 0, data_start = 0, crc_word = 0, pm_file_end = 0, mem_end = 0;
    if (!lookup(p.pmode_symbols, "protected-mode part",
                {{"_head", &head}, {"head64_entry", &head64}, {"kernel_payload", &payload},
                 {"kernel_payload_end", &payload_end}, {"mixed_mode_handover32", &handover32},
                 {"handover_entry", &handover64}, {"pe_image_entry", &pe_entry},
                 {"mixed_mode_pe_entry32", &pe_entry32}, {"kernel_info", &kinfo},
                 {"image_data_start", &data_start}, {"image_crc_word", &crc_word},
                 {"image_data_end", &pm_file_end}, {"image_end", &mem_end}},
                error))
        return std::nullopt;
    const std::vector<uint8_t>& pm = p.pmode;
    if (head != 0 || head64 != HEAD64_OFFSET)
        return fail("protected-mode part: _head at " + hex(head) + " and head64_entry at " + hex(head64) +
                    ", expected 0 and 0x200");
    if (handover64 != handover32 + HANDOVER64_DISTANCE)
        return fail("protected-mode part: handover_entry is not 0x200 after mixed_mode_handover32");
    if (pm.size() != pm_file_end || pm_file_end % SECTOR != 0 || crc_word + 4 != pm_file_end)
        return fail("protected-mode part: " + hex(pm.size()) + " bytes, expected " + hex(pm_file_end) +
                    " ending in the CRC word at a sector end");
    if (data_start % PAGE != 0 || data_start >= pm_file_end || mem_end % PAGE != 0 || mem_end < pm_file_end)
        return fail("protected-mode part: .data at " + hex(data_start) + ", memory end " + hex(mem_end) +
                    " not page-aligned or out of order");
    for (uint64_t entry : {handover32, handover64, pe_entry, pe_entry32})
        if (entry >= data_start) return fail("protected-mode part: an entry lies outside .text: " + hex(entry));
    if (get<uint32_t>(pm, crc_word) != 0) return fail("protected-mode part: the CRC word slot is not free");
    const uint64_t payload_length = payload_end - payload;
    if (payload_end < payload || payload_end > data_start || payload_length < 8)
        return fail("protected-mode part: payload at " + hex(payload) + "-" + hex(payload_end) + " out of place");
    if (payload_length != p.payload_input_len)
        return fail("payload: " + hex(payload_length) + " bytes in the image, payload_input_len " +
                    hex(p.payload_input_len));
    if (get<uint32_t>(pm, payload) != LZ4_LEGACY_MAGIC || get<uint32_t>(pm, payload_end - 4) != p.payload_output_len)
        return fail("payload: no LZ4 legacy frame ending in the decoded length " + hex(p.payload_output_len));
    if (kinfo + sizeof(boot::kernel_info) > data_start || get<uint32_t>(pm, kinfo) != boot::KERNEL_INFO_MAGIC ||
        get<uint32_t>(pm, kinfo + offsetof(boot::kernel_info, size)) != sizeof(boot::kernel_info))
        return fail("protected-mode part: no kernel_info record at " + hex(kinfo));

    const init_size_terms init = compute_init_size({mem_end, payload_length, payload_end, p.payload_output_len,
                                                    p.kernel_footprint});

    // --- join -----------------------------------------------------------
    std::vector<uint8_t> img(p.realmode);
    img.resize(rm_end, 0);
    img.insert(img.end(), pm.begin(), pm.end());
    const uint64_t size_of_image = rm_end + mem_end;
    if (size_of_image > 0xffffffffu || init.init_size > 0xffffffffu)
        return fail("image: " + hex(size_of_image) + " bytes in memory, init_size " + hex(init.init_size) +
                    ": too large for the 32-bit fields");

    put<uint8_t>(img, HDR_OFFSET(setup_sects), static_cast<uint8_t>(rm_end / SECTOR - 1));
    put<uint32_t>(img, HDR_OFFSET(syssize), static_cast<uint32_t>(pm.size() / 16));
    put<uint16_t>(img, HDR_OFFSET(kernel_version), static_cast<uint16_t>(version - KERNEL_VERSION_BASE));
    put<uint16_t>(img, HDR_OFFSET(heap_end_ptr), static_cast<uint16_t>(heap_end));
    put<uint32_t>(img, HDR_OFFSET(payload_offset), static_cast<uint32_t>(payload));
    put<uint32_t>(img, HDR_OFFSET(payload_length), static_cast<uint32_t>(payload_length));
    put<uint32_t>(img, HDR_OFFSET(init_size), static_cast<uint32_t>(init.init_size));
    put<uint32_t>(img, HDR_OFFSET(handover_offset), static_cast<uint32_t>(handover32));
    put<uint32_t>(img, HDR_OFFSET(kernel_info_offset), static_cast<uint32_t>(kinfo));
    put<uint32_t>(img, compat + COMPAT_ENTRY_OFFSET, static_cast<uint32_t>(rm_end + pe_entry32));

    // PE headers.
    const uint32_t pe = get<uint32_t>(img, MZ_PE_OFFSET_FIELD);
    const size_t coff = pe + 4, opt = coff + sizeof(coff_header);
    if (pe + 4 + sizeof(coff_header) + sizeof(pe32plus_optional_header) > hdr || get<uint32_t>(img, pe) != PE_SIGNATURE)
        return fail("real-mode part: no PE signature at " + hex(pe));
    const auto ch = get<coff_header>(img, coff);
    const auto oh = get<pe32plus_optional_header>(img, opt);
    const size_t sections = opt + ch.size_of_optional_header;
    if (oh.magic != PE32PLUS_MAGIC || ch.size_of_optional_header != sizeof oh ||
        sections + ch.number_of_sections * sizeof(section_header) > hdr)
        return fail("real-mode part: the PE headers are not a PE32+ header with its section table");
    if (compat <= oh.size_of_headers) return fail("real-mode part: .compat record inside the headers");
    struct placement {
        uint64_t address, file_size, memory_size;
    };
    const std::map<std::string, placement> layout = {
        {".setup", {oh.size_of_headers, compat - oh.size_of_headers, compat - oh.size_of_headers}},
        {".compat", {compat, rm_end - compat, rm_end - compat}},
        {".text", {rm_end, data_start, data_start}},
        {".data", {rm_end + data_start, pm.size() - data_start, mem_end - data_start}},
    };
    size_t filled = 0;
    for (size_t i = 0; i < ch.number_of_sections; ++i) {
        const size_t at = sections + i * sizeof(section_header);
        auto sh = get<section_header>(img, at);
        const std::string name(sh.name, strnlen(sh.name, sizeof sh.name));
        auto it = layout.find(name);
        if (it == layout.end()) return fail("real-mode part: unexpected PE section " + name);
        sh.virtual_address = sh.pointer_to_raw_data = static_cast<uint32_t>(it->second.address);
        sh.size_of_raw_data = static_cast<uint32_t>(it->second.file_size);
        sh.virtual_size = static_cast<uint32_t>(it->second.memory_size);
        put(img, at, sh);
        ++filled;
    }
    if (filled != layout.size()) return fail("real-mode part: the section table lacks a section");
    auto o = oh;
    o.size_of_code = static_cast<uint32_t>(layout.at(".text").memory_size);
    o.size_of_initialized_data = static_cast<uint32_t>(layout.at(".data").memory_size);
    o.address_of_entry_point = static_cast<uint32_t>(rm_end + pe_entry);
    o.base_of_code = static_cast<uint32_t>(rm_end);
    o.size_of_image = static_cast<uint32_t>(size_of_image);
    put(img, opt, o);

    // CRC word last, over everything before it.
    const size_t crc_at = img.size() - 4;
    put<uint32_t>(img, crc_at, crc32_register(img.data(), crc_at));
    return img;
}

}  // namespace mkimage
