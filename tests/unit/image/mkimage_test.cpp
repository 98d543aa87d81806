// The image builder's decisions on small fixtures: the CRC word, init_size,
// the computed fields and the consistency checks. The real-mode part is the
// one the build linked; the protected-mode part is made here.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "boot/setup_header.h"
#include "image_builder.h"
#include "pe_format.h"

namespace {

using mkimage::build_image;
using mkimage::crc32_register;
using mkimage::image_parts;

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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

size_t hdr(size_t field_offset) { return boot::SETUP_HEADER_FILE_OFFSET + field_offset; }

// A protected-mode part of 0x1200 bytes in the file and 0x3000 in memory:
// entries at their places, a 16-byte frame decoding to 0x100 bytes,
// kernel_info, .data from 0x1000 with the CRC slot at its end.
image_parts fixture() {
    image_parts p;
    const std::string rm = slurp(REALMODE_BIN);
    p.realmode.assign(rm.begin(), rm.end());
    std::string error;
    EXPECT_TRUE(mkimage::parse_nm_output(slurp(REALMODE_SYMS), p.realmode_symbols, error)) << error;
    p.pmode.assign(0x1200, 0);
    put<uint32_t>(p.pmode, 0x210, 0x184c2102);  // LZ4 legacy magic
    put<uint32_t>(p.pmode, 0x214, 4);           // one chunk of 4 bytes
    put<uint32_t>(p.pmode, 0x21c, 0x100);       // decoded length
    std::memcpy(p.pmode.data() + 0x700, "LToP", 4);
    put<uint32_t>(p.pmode, 0x704, 16);
    put<uint32_t>(p.pmode, 0x708, 16);
    put<uint32_t>(p.pmode, 0x70c, 0x80000009);
    p.pmode_symbols = {{"_head", 0},
                       {"head64_entry", 0x200},
                       {"kernel_payload", 0x210},
                       {"kernel_payload_end", 0x220},
                       {"mixed_mode_handover32", 0x300},
                       {"handover_entry", 0x500},
                       {"pe_image_entry", 0x600},
                       {"mixed_mode_pe_entry32", 0x610},
                       {"kernel_info", 0x700},
                       {"image_data_start", 0x1000},
                       {"image_crc_word", 0x11fc},
                       {"image_data_end", 0x1200},
                       {"image_end", 0x3000}};
    p.payload_input_len = 0x10;
    p.payload_output_len = 0x100;
    p.kernel_footprint = 0x2000;
    return p;
}

TEST(ImageBuilderCrc, StandardCheckValuesAndSelfCancellingWord) {
    struct {
        const char* data;
        uint32_t standard;  // CRC-32 as zlib and every standard tool reports it
    } cases[] = {{"", 0x00000000},
                 {"a", 0xe8b7be43},
                 {"123456789", 0xcbf43926},
                 {"The quick brown fox jumps over the lazy dog", 0x414fa339}};
    for (const auto& c : cases)
        EXPECT_EQ(~crc32_register(reinterpret_cast<const uint8_t*>(c.data), std::strlen(c.data)), c.standard)
            << "data \"" << c.data << "\"";

    // Appending the register, little-endian, makes the standard CRC of the
    // whole 0xffffffff, whatever precedes it.
    std::mt19937 rng(7);
    for (size_t size : {0u, 1u, 3u, 4u, 511u, 4096u}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const uint32_t reg = crc32_register(data.data(), data.size());
        data.resize(size + 4);
        put<uint32_t>(data, size, reg);
        EXPECT_EQ(~crc32_register(data.data(), data.size()), 0xffffffffu) << size << " bytes before the word";
    }
}

TEST(ImageBuilderInitSize, LargestTermAndCopyKeptAboveWhatIsWritten) {
    struct {
        const char* name;
        mkimage::init_size_inputs in;
        uint64_t formula, output_buffer, init_size;
        bool needs_live_part;  // the first two terms alone would not do
    } cases[] = {
        // The reference numbers: formula 0x440c000 over the output buffer
        // 0x4400000.
        {"large compressed kernel",
         {0x154e000, 0x14eb4d7, 0x2cc + 0x14eb4d7, 0x43457e4, 0x3830000},
         0x440c000,
         0x4400000,
         0x440c000,
         false},
        // Decoded length far above the compressed one: the formula wins.
        {"highly compressible",
         {0x140000, 0x100000, 0x100300, 0x8000000, 0x8000000},
         0x80e0000,
         0x8000000,
         0x80e0000,
         false},
        // A tiny payload: the 2 MiB output buffer.
        {"tiny payload", {0x30000, 0x100, 0x400, 0x400, 0x3000}, 0x51000, 0x200000, 0x200000, false},
        // Footprint larger than the decoded length sets the output buffer.
        {"footprint beyond decoded data", {0x30000, 0x100, 0x400, 0x400, 0x300001}, 0x51000, 0x400000, 0x400000, false},
        // An incompressible payload: the extraction offset is about the 128 KiB slack.
        {"incompressible", {0x1000000, 0xf00000, 0xf00300, 0xeff000, 0xeff000}, 0x102e000, 0x1000000, 0x102e000, false},
        // This build's image around a kernel proper whose .brk ends 64 KiB
        // below a 2 MiB boundary: with the output buffer as init_size the
        // copy's page tables would lie under that .brk, which the kernel
        // proper clears while it runs on them.
        {"footprint just below a 2 MiB boundary",
         {0x148d000, 0x141dcde, 0x141dfd2, 0x1a0055c, 0x3df0000},
         0x1aaa000,
         0x3e00000,
         0x3e60000,
         true},
    };
    for (const auto& c : cases) {
        const auto t = mkimage::compute_init_size(c.in);
        EXPECT_EQ(t.formula, c.formula) << c.name;
        EXPECT_EQ(t.output_buffer, c.output_buffer) << c.name;
        EXPECT_EQ(t.init_size, c.init_size) << c.name;
        // Whatever term wins: a page multiple, covering the formula and the
        // output buffer, with the copy's part after the payload at or above
        // everything written from base (base 0 here).
        const uint64_t written = std::max(c.in.payload_output_len, c.in.kernel_footprint);
        const auto live_start = [&](uint64_t init_size) { return init_size - c.in.memory_size + c.in.payload_end; };
        EXPECT_EQ(t.init_size % 0x1000, 0u) << c.name;
        EXPECT_GE(t.init_size, std::max(t.formula, t.output_buffer)) << c.name;
        EXPECT_GE(live_start(t.init_size), written) << c.name;
        EXPECT_EQ(live_start(std::max(t.formula, t.output_buffer)) < written, c.needs_live_part) << c.name;
    }
}

TEST(ImageBuilderFields, FilledFromTheLinkedParts) {
    const image_parts p = fixture();
    std::string error;
    auto img = build_image(p, error);
    ASSERT_TRUE(img) << error;
    const auto& f = *img;
    const uint64_t rm = p.realmode_symbols.at("realmode_part_end");
    ASSERT_EQ(rm, 0x5000u);
    ASSERT_EQ(f.size(), rm + 0x1200);

    EXPECT_EQ(f[hdr(0x00)], 0x27);                         // setup_sects
    EXPECT_EQ(get<uint32_t>(f, hdr(0x03)), 0x1200u / 16);  // syssize
    EXPECT_EQ(get<uint16_t>(f, hdr(0x1d)), p.realmode_symbols.at("kernel_version_string") - 0x200);
    EXPECT_EQ(get<uint16_t>(f, hdr(0x33)), p.realmode_symbols.at("setup_bss_end") + 0x400 - 0x200);
    EXPECT_EQ(get<uint32_t>(f, hdr(0x57)), 0x210u);     // payload_offset
    EXPECT_EQ(get<uint32_t>(f, hdr(0x5b)), 0x10u);      // payload_length
    EXPECT_EQ(get<uint32_t>(f, hdr(0x6f)), 0x200000u);  // init_size: the output buffer
    EXPECT_EQ(get<uint32_t>(f, hdr(0x73)), 0x300u);     // handover_offset
    EXPECT_EQ(get<uint32_t>(f, hdr(0x77)), 0x700u);     // kernel_info_offset
    const uint64_t compat = p.realmode_symbols.at("compat_record");
    EXPECT_EQ(get<uint32_t>(f, compat + 4), rm + 0x610);  // 32-bit PE entry

    const uint32_t pe = get<uint32_t>(f, 0x3c);
    const size_t opt = pe + 4 + sizeof(mkimage::coff_header);
    const auto oh = get<mkimage::pe32plus_optional_header>(f, opt);
    EXPECT_EQ(oh.address_of_entry_point, rm + 0x600);
    EXPECT_EQ(oh.base_of_code, rm);
    EXPECT_EQ(oh.size_of_code, 0x1000u);
    EXPECT_EQ(oh.size_of_initialized_data, 0x2000u);
    EXPECT_EQ(oh.size_of_image, rm + 0x3000);
    struct {
        const char* name;
        uint32_t vsize, va, raw_size, raw_ptr;
    } sections[] = {
        {".setup", static_cast<uint32_t>(compat - 0x1000), 0x1000, static_cast<uint32_t>(compat - 0x1000), 0x1000},
        {".compat", static_cast<uint32_t>(rm - compat), static_cast<uint32_t>(compat),
         static_cast<uint32_t>(rm - compat), static_cast<uint32_t>(compat)},
        {".text", 0x1000, 0x5000, 0x1000, 0x5000},
        {".data", 0x2000, 0x6000, 0x200, 0x6000}};
    for (size_t i = 0; i < 4; ++i) {
        const auto sh = get<mkimage::section_header>(f, opt + sizeof oh + i * sizeof(mkimage::section_header));
        const auto& want = sections[i];
        EXPECT_STREQ(sh.name, want.name);
        EXPECT_EQ(sh.virtual_size, want.vsize) << want.name;
        EXPECT_EQ(sh.virtual_address, want.va) << want.name;
        EXPECT_EQ(sh.size_of_raw_data, want.raw_size) << want.name;
        EXPECT_EQ(sh.pointer_to_raw_data, want.raw_ptr) << want.name;
    }
    // The protected-mode bytes are copied unchanged but for the CRC word,
    // which makes the whole file's standard CRC-32 0xffffffff.
    EXPECT_TRUE(std::equal(p.pmode.begin(), p.pmode.end() - 4, f.begin() + rm));
    EXPECT_EQ(~crc32_register(f.data(), f.size()), 0xffffffffu);
}

TEST(ImageBuilderChecks, InconsistentPartsAreRefused) {
    struct {
        const char* name;
        std::function<void(image_parts&)> spoil;
        const char* message;  // part of the expected error
    } cases[] = {
        {"64-bit entry off its place", [](image_parts& p) { p.pmode_symbols["head64_entry"] = 0x1f0; }, "head64_entry"},
        {"64-bit handover entry not 0x200 further", [](image_parts& p) { p.pmode_symbols["handover_entry"] = 0x4f0; },
         "handover_entry"},
        {"payload length differs from the constants", [](image_parts& p) { p.payload_input_len = 0x14; },
         "payload_input_len"},
        {"payload without the frame magic", [](image_parts& p) { p.pmode[0x210] ^= 1; }, "LZ4"},
        {"size word differs from the decoded length", [](image_parts& p) { p.payload_output_len = 0x101; },
         "decoded length"},
        {"protected-mode file not ending at the data end", [](image_parts& p) { p.pmode.resize(0x1400); }, "CRC word"},
        {"CRC slot already used", [](image_parts& p) { p.pmode[0x11fd] = 1; }, "CRC word slot"},
        {"kernel_info magic wrong", [](image_parts& p) { p.pmode[0x700] = 'X'; }, "kernel_info"},
        {"missing entry symbol", [](image_parts& p) { p.pmode_symbols.erase("pe_image_entry"); }, "pe_image_entry"},
        {"entry outside .text", [](image_parts& p) { p.pmode_symbols["pe_image_entry"] = 0x1000; }, "outside .text"},
        {"memory end inside the file", [](image_parts& p) { p.pmode_symbols["image_end"] = 0x1000; }, "memory end"},
        {"setup signature not the last word", [](image_parts& p) { p.realmode_symbols["setup_signature"] -= 4; },
         "setup signature"},
        {"setup signature value wrong", [](image_parts& p) { p.realmode[p.realmode_symbols["setup_signature"]] ^= 1; },
         "setup signature"},
        {"jump not reaching setup_entry", [](image_parts& p) { p.realmode[0x201] = 0x6b; }, "jump"},
        {"protocol version wrong", [](image_parts& p) { p.realmode[0x206] = 0x0e; }, "constants"},
        {"real-mode data beyond its part", [](image_parts& p) { p.realmode_symbols["realmode_part_end"] = 0x4000; },
         "real-mode part"},
    };
    for (const auto& c : cases) {
        image_parts p = fixture();
        c.spoil(p);
        std::string error;
        EXPECT_FALSE(build_image(p, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
}

TEST(ImageBuilderInputs, NmOutputAndDefines) {
    mkimage::symbol_table syms;
    std::string error;
    ASSERT_TRUE(mkimage::parse_nm_output("_head T 0 \nimage_end A 146d000\nLZ4_x U\n", syms, error)) << error;
    EXPECT_EQ(syms, (mkimage::symbol_table{{"_head", 0}, {"image_end", 0x146d000}}));
    EXPECT_FALSE(mkimage::parse_nm_output("image_end A 14zz\n", syms, error));
    const auto defs = mkimage::parse_defines("#pragma once\n#define PAYLOAD_INPUT_LEN 0x141cf53\n#define X y\n");
    EXPECT_EQ(defs, (std::map<std::string, uint64_t>{{"PAYLOAD_INPUT_LEN", 0x141cf53}}));
}

}  // namespace
