// Host tests of the instruction decoder. Every buffer ends at a guard page,
// so a read past the given bytes faults.
#include "decompressor/guest/sev.h"
#include "decompressor/insn/insn_decoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_buffer.h"

using namespace boot;

namespace {

using bytes = std::vector<uint8_t>;

// Tests that reach the decoder or its tables must use this fixture. A plain TEST has no such
// set-up and could run before the tables are filled, for example when it is picked alone with a
// filter.
class InsnTest : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, not before each one. The
    // filled tables are therefore shared state, and a test that wrote to them would change the
    // result of those that run later.
    static void SetUpTestSuite() { insn_tables_fill(); }
};

std::string hex(const bytes& b) {
    std::string s;
    // Room for two hex digits, the space and the terminating null.
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x ", x);
        s += buf;
    }
    return s;
}

// Decodes b placed at the end of a guarded buffer; by default the length
// passed is b's size.
constexpr int32_t own_size = INT32_MIN;
// Returned by value, since the guarded buffer is gone once decode returns. Tests may read only
// values held in the insn itself, not follow an address back into the code bytes.
struct decoded {
    int32_t rc;
    insn in;
};
// The sentinel INT32_MIN stands for the size of b, so other lengths, negative ones included, reach
// the decoder unchanged: -5 is passed as -5. A length larger than b is also passed on, and then
// the guard page shows whether the decoder limits its reads.
decoded decode(const bytes& b, insn_mode mode, int32_t len = own_size) {
    test::guarded_buffer buf(b.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(buf.data(), b.data(), b.size());
    // Zeroes the whole result first, so a test that looks at a field after a failed decode does
    // not read an indeterminate value.
    decoded d{};
    d.rc = decode_instruction(&d.in, buf.data(), len == own_size ? static_cast<int32_t>(b.size()) : len, mode);
    return d;
}

// Joins literal bytes with generated runs: the parts {0x48, 0xb8} and repeat(0x11, 8) give the ten
// bytes of a movabs.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parentheses matter: they pick the count and value constructor, while braces would prefer the
// initializer-list one and treat n and b as two elements.
bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }

// Result, length and sizes of whole instructions.
struct length_case {
    const char* what;
    bytes code;
    insn_mode mode;
    // The rows use three values. 0 is a decoded instruction, and -61 means the bytes ran out or
    // the 15-byte limit was passed; the far call with REX.W gives it too. -22 is an opcode that
    // the tables do not allow in the encoding used, such as a VEX-only opcode without a VEX
    // prefix.
    int32_t rc;
    int length;  // checked when rc is 0
    int opnd;    // 0: not checked
    int addr;    // 0: not checked
};

// A row may hold more bytes than its length, which checks that the rest is left alone: the mov cr4
// row has seven bytes and length 3, because control register moves ignore mod. The 15-byte row
// adds up as three 0x2e, REX, opcode, ModRM, SIB, a 4-byte displacement and a 4-byte immediate.
// One more 0x2e makes 16, and that fails although every byte is present.
const length_case length_cases[] = {
    // prefixes
    {"66 66 mov: repeated 0x66 toggles once", {0x66, 0x66, 0x89, 0xc8}, INSN_MODE_64, 0, 4, 2, 8},
    {"67 67 mov: repeated 0x67 toggles once", {0x67, 0x67, 0x8b, 0x00}, INSN_MODE_64, 0, 4, 4, 4},
    {"67 in 32-bit: 16-bit addressing, disp16", {0x67, 0x8b, 0x87, 0x34, 0x12}, INSN_MODE_32, 0, 5, 4, 2},
    {"16-bit addressing: mod 0 rm 6 is disp16", {0x67, 0x8b, 0x06, 0x34, 0x12}, INSN_MODE_32, 0, 5, 4, 2},
    {"16-bit addressing: no SIB for rm 4", {0x67, 0x8b, 0x04}, INSN_MODE_32, 0, 3, 4, 2},
    {"REX.W movabs: 8-byte immediate", cat({{0x48, 0xb8}, repeat(0x11, 8)}), INSN_MODE_64, 0, 10, 8, 8},
    {"REX.W movabs cut: 7 immediate bytes", cat({{0x48, 0xb8}, repeat(0x11, 7)}), INSN_MODE_64, -61, 0, 0, 0},
    {"0x48 in 32-bit mode is DEC", {0x48}, INSN_MODE_32, 0, 1, 4, 4},
    {"66 REX.W: REX.W wins", {0x66, 0x48, 0xc7, 0xc0, 1, 2, 3, 4}, INSN_MODE_64, 0, 8, 8, 8},
    {"66 mov imm: word immediate", {0x66, 0xb8, 0x34, 0x12}, INSN_MODE_64, 0, 4, 2, 8},
    {"66 push imm: word immediate", {0x66, 0x68, 0x34, 0x12}, INSN_MODE_32, 0, 4, 2, 4},
    {"66 push imm in 64-bit: word immediate", {0x66, 0x68, 0x34, 0x12}, INSN_MODE_64, 0, 4, 2, 8},
    {"push imm32 in 64-bit: double-word immediate", {0x68, 1, 2, 3, 4}, INSN_MODE_64, 0, 5, 0, 8},
    {"66 push imm8 in 64-bit", {0x66, 0x6a, 0x12}, INSN_MODE_64, 0, 3, 0, 8},
    // Forced 64-bit as Intel CPUs decode it; AMD CPUs take a word here (4 bytes).
    {"66 call rel32 forced 64-bit", {0x66, 0xe8, 1, 2, 3, 4}, INSN_MODE_64, 0, 6, 8, 8},
    {"push rax forced 64-bit", {0x50}, INSN_MODE_64, 0, 1, 8, 8},
    {"call Ev forced 64-bit", {0xff, 0x10}, INSN_MODE_64, 0, 2, 8, 8},
    {"inc Ev keeps size", {0xff, 0x00}, INSN_MODE_64, 0, 2, 4, 8},
    {"test Eb,Ib (f6 /0)", {0xf6, 0x00, 0x55}, INSN_MODE_64, 0, 3, 4, 8},
    {"not Eb (f6 /2) has no immediate", {0xf6, 0x10}, INSN_MODE_64, 0, 2, 4, 8},
    {"66 test Ew,Iw (f7 /0)", {0x66, 0xf7, 0x00, 0x55, 0x55}, INSN_MODE_64, 0, 5, 2, 8},
    {"neg Ev (f7 /3) has no immediate", {0xf7, 0x18}, INSN_MODE_64, 0, 2, 4, 8},
    // ModRM, SIB and displacement forms
    {"rip-relative disp32", {0x8b, 0x05, 1, 2, 3, 4}, INSN_MODE_64, 0, 6, 4, 8},
    {"SIB base 5 with mod 0: disp32", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, INSN_MODE_64, 0, 7, 4, 8},
    {"SIB with mod 1: disp8", {0x8b, 0x44, 0x24, 0x08}, INSN_MODE_64, 0, 4, 4, 8},
    {"mod 2 disp32 with SIB and imm32", {0xc7, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64, 0, 11, 4, 8},
    {"mod 3 reads no displacement", {0x89, 0xc8}, INSN_MODE_64, 0, 2, 4, 8},
    {"mov cr4, rbx with mod 2: register form", {0x0f, 0x22, 0xa3, 1, 2, 3, 4}, INSN_MODE_64, 0, 3, 8, 8},
    {"mov rax, cr0 with mod 1", {0x0f, 0x20, 0x40, 0x08}, INSN_MODE_64, 0, 3, 8, 8},
    {"mov rsp, dr0 with mod 2, rm 4: no SIB", {0x0f, 0x21, 0x84, 0x24, 1, 2, 3, 4}, INSN_MODE_64, 0, 3, 8, 8},
    {"mov dr0, rsp with mod 0, rm 4", {0x0f, 0x23, 0x04, 0x25}, INSN_MODE_64, 0, 3, 8, 8},
    {"mov cr4, ebx with mod 2 in 32-bit", {0x0f, 0x22, 0xa3, 1, 2, 3, 4}, INSN_MODE_32, 0, 3, 4, 4},
    {"mov cr0 cut after 0f 22: -61", {0x0f, 0x22}, INSN_MODE_64, -61, 0, 0, 0},
    // immediates
    {"ENTER: word and byte immediates", {0xc8, 0x10, 0x00, 0x01}, INSN_MODE_64, 0, 4, 0, 8},
    {"ret imm16", {0xc2, 0x08, 0x00}, INSN_MODE_64, 0, 3, 8, 8},
    {"66 far call: 2-byte offset, selector", {0x66, 0x9a, 0x34, 0x12, 0x00, 0xf0}, INSN_MODE_32, 0, 6, 2, 4},
    {"far call: 4-byte offset, selector", {0x9a, 1, 2, 3, 4, 0x34, 0x12}, INSN_MODE_32, 0, 7, 4, 4},
    {"far call with REX.W: -61", {0x48, 0x9a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, INSN_MODE_64, -61, 0, 0, 0},
    {"mov moffs 64-bit: 8-byte address", cat({{0xa1}, repeat(0x22, 8)}), INSN_MODE_64, 0, 9, 4, 8},
    {"67 mov moffs 64-bit: 4-byte address", {0x67, 0xa1, 1, 2, 3, 4}, INSN_MODE_64, 0, 6, 4, 4},
    {"67 mov moffs 32-bit: 2-byte address", {0x67, 0xa0, 0x34, 0x12}, INSN_MODE_32, 0, 4, 4, 2},
    {"jcc rel8", {0x74, 0x10}, INSN_MODE_64, 0, 2, 4, 8},
    {"jcc rel32", {0x0f, 0x84, 1, 2, 3, 4}, INSN_MODE_64, 0, 6, 8, 8},
    // opcode maps
    {"ud2 alone", {0x0f, 0x0b}, INSN_MODE_64, 0, 2, 4, 8},
    {"0x0f alone: -61", {0x0f}, INSN_MODE_64, -61, 0, 0, 0},
    {"undefined 0x0f 0x04: no ModRM", {0x0f, 0x04}, INSN_MODE_64, 0, 2, 4, 8},
    {"0f 38 map: ModRM", {0x66, 0x0f, 0x38, 0x00, 0xc1}, INSN_MODE_64, 0, 5, 2, 8},
    {"0f 3a map: ModRM and Ib", {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x04}, INSN_MODE_64, 0, 6, 2, 8},
    {"f3 66 0f 10: 0x66 column", {0xf3, 0x66, 0x0f, 0x10, 0xc1}, INSN_MODE_64, 0, 5, 2, 8},
    {"legacy 66 0f 78 is EVEX only: -22", {0x66, 0x0f, 0x78, 0xc1}, INSN_MODE_64, -22, 0, 0, 0},
    {"legacy 0f 38 f2 (VEX-only ANDN): -22", {0x0f, 0x38, 0xf2, 0xc1}, INSN_MODE_64, -22, 0, 0, 0},
    {"legacy 66 0f 38 98 (VEX-only FMA): -22", {0x66, 0x0f, 0x38, 0x98, 0xc1}, INSN_MODE_64, -22, 0, 0, 0},
    {"VEX 66 0f 38 64 (EVEX-only blend): -22", {0xc4, 0xe2, 0x79, 0x64, 0xc1}, INSN_MODE_64, -22, 0, 0, 0},
    {"EVEX 66 0f 38 64 allowed", {0x62, 0xf2, 0x75, 0x48, 0x64, 0xc2}, INSN_MODE_64, 0, 6, 4, 8},
    {"forced emulation kvm + cpuid", {0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}, INSN_MODE_64, 0, 7, 4, 8},
    {"forced emulation xen + in", {0x0f, 0x0b, 'x', 'e', 'n', 0xec}, INSN_MODE_32, 0, 6, 4, 4},
    {"ud2 + other letters is ud2", {0x0f, 0x0b, 'k', 'v', 'n'}, INSN_MODE_64, 0, 2, 4, 8},
    // VEX and EVEX
    {"c4 non-VEX byte in 32-bit: LES", {0xc4, 0x06}, INSN_MODE_32, 0, 2, 4, 4},
    {"c5 non-VEX byte in 32-bit: LDS disp8", {0xc5, 0x43, 0x04}, INSN_MODE_32, 0, 3, 4, 4},
    {"62 non-EVEX byte in 32-bit: BOUND", {0x62, 0x01}, INSN_MODE_32, 0, 2, 4, 4},
    {"c4 02 in 64-bit is VEX3 (map 2)", {0xc4, 0x02, 0x78, 0x00, 0xc1}, INSN_MODE_64, 0, 5, 4, 8},
    {"VEX2 vzeroupper", {0xc5, 0xf8, 0x77}, INSN_MODE_64, 0, 3, 4, 8},
    {"VEX3 W=1 in 64-bit: opnd 8", {0xc4, 0xe2, 0xf8, 0xf2, 0xc1}, INSN_MODE_64, 0, 5, 8, 8},
    {"VEX3 W=1 in 32-bit: opnd 4", {0xc4, 0xe2, 0xf8, 0xf2, 0xc1}, INSN_MODE_32, 0, 5, 4, 4},
    {"VEX blsr: group 27 reg 1", {0xc4, 0xe2, 0x70, 0xf3, 0xc9}, INSN_MODE_64, 0, 5, 4, 8},
    {"VEX 66 psrlw imm: group 16 column 1", {0xc5, 0xf9, 0x71, 0xd1, 0x03}, INSN_MODE_64, 0, 5, 4, 8},
    {"VEX no-prefix 0f 71: MMX form not VEX: -22", {0xc5, 0xf8, 0x71, 0xd1, 0x03}, INSN_MODE_64, -22, 0, 0, 0},
    {"VEX-encoded EVEX-only 66 0f 78: -22", {0xc4, 0xe1, 0x79, 0x78, 0xc1}, INSN_MODE_64, -22, 0, 0, 0},
    {"VEX map 7 no prefix f8: undefined, -22", {0xc4, 0xe7, 0x78, 0xf8, 0xc0}, INSN_MODE_64, -22, 0, 0, 0},
    {"VEX map 7 f2 f8: ModRM and imm32", {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, INSN_MODE_64, 0, 9, 4, 8},
    {"VEX map 8: no table, -22", {0xc4, 0xe8, 0x78, 0x10, 0xc0}, INSN_MODE_64, -22, 0, 0, 0},
    {"EVEX W=1 in 64-bit: opnd 8", {0x62, 0xf1, 0xfd, 0x48, 0x58, 0xc2}, INSN_MODE_64, 0, 6, 8, 8},
    {"EVEX W=1 in 32-bit: opnd 4", {0x62, 0xf1, 0xfd, 0x48, 0x58, 0xc2}, INSN_MODE_32, 0, 6, 4, 4},
    {"EVEX 66 0f 78 allowed", {0x62, 0xf1, 0x7d, 0x48, 0x78, 0xc1}, INSN_MODE_64, 0, 6, 4, 8},
    {"EVEX map 4 66 add Iz, W=0: scalable to word",
     {0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc0, 0x34, 0x12},
     INSN_MODE_64,
     0,
     8,
     2,
     8},
    {"EVEX map 4 66 add Iz, W=1: dword immediate",
     {0x62, 0xf4, 0xfd, 0x08, 0x81, 0xc0, 1, 2, 3, 4},
     INSN_MODE_64,
     0,
     10,
     8,
     8},
    {"EVEX map 4 test Ib (group 6)", {0x62, 0xf4, 0x7c, 0x08, 0xf6, 0xc0, 0x01}, INSN_MODE_64, 0, 7, 4, 8},
    {"VEX3 to map 4: EVEX only, -22", {0xc4, 0xe4, 0x78, 0x01, 0xc0}, INSN_MODE_64, -22, 0, 0, 0},
    // REX2
    {"REX2 map 0: add with W", {0xd5, 0x08, 0x01, 0xc8}, INSN_MODE_64, 0, 4, 8, 8},
    {"REX2 map 1: imul Gv,Ev", {0xd5, 0x80, 0xaf, 0xc1}, INSN_MODE_64, 0, 4, 4, 8},
    {"REX2 map 1: jcc rel32", {0xd5, 0x80, 0x84, 1, 2, 3, 4}, INSN_MODE_64, 0, 7, 8, 8},
    {"REX2 cut after d5: -61", {0xd5}, INSN_MODE_64, -61, 0, 0, 0},
    {"d5 in 32-bit is AAD", {0xd5, 0x0a}, INSN_MODE_32, 0, 2, 4, 4},
    // buffer limits
    {"empty buffer", {}, INSN_MODE_64, -61, 0, 0, 0},
    {"prefix only", {0x66}, INSN_MODE_64, -61, 0, 0, 0},
    {"REX only", {0x48}, INSN_MODE_64, -61, 0, 0, 0},
    {"15 bytes exactly", cat({repeat(0x2e, 3), {0x48, 0xc7, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8}}), INSN_MODE_64, 0, 15,
     8, 8},
    {"16 bytes: -61", cat({repeat(0x2e, 4), {0x48, 0xc7, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8}}), INSN_MODE_64, -61, 0, 0,
     0},
    {"15 prefixes, opcode 16th: -61", cat({repeat(0x66, 15), {0x90}}), INSN_MODE_64, -61, 0, 0, 0},
    {"14 prefixes then nop", cat({repeat(0x66, 14), {0x90}}), INSN_MODE_64, 0, 15, 2, 8},
};

TEST_F(InsnTest, LengthsAndSizes) {
    for (const auto& c : length_cases) {
        const decoded d = decode(c.code, c.mode);
        // Adds the row's name, bytes and mode to a failure message, since the expectations below
        // are shared by the whole table.
        SCOPED_TRACE(std::string(c.what) + " [" + hex(c.code) + "] mode " + std::to_string(c.mode));
        EXPECT_EQ(d.rc, c.rc);
        // Tests the expected code, not the returned one. A row that should decode but fails still
        // runs the checks below and reports them as well, while in rows meant to fail the zeros
        // for length and sizes are never compared.
        if (c.rc != 0) continue;
        EXPECT_EQ(d.in.length, c.length);
        if (c.opnd) {
            EXPECT_EQ(d.in.opnd_bytes, c.opnd);
        }
        if (c.addr) {
            EXPECT_EQ(d.in.addr_bytes, c.addr);
        }
    }
}

// The sample can tell the modes apart. In 32-bit mode 0x48 is a one-byte DEC, so a length of 10 is
// reached only if 0x48 is taken as REX.W and 0xb8 then gets an 8-byte immediate.
TEST_F(InsnTest, KernelModeDecodesAs64Bit) {
    const bytes code = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8};
    const decoded d = decode(code, INSN_MODE_KERN);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.length, 10);
    EXPECT_EQ(d.in.x86_64, 1);
    EXPECT_EQ(d.in.addr_bytes, 8);
}

// There are four slots for distinct prefixes, and slot 3 has a second role: after decoding it
// holds the last prefix seen. nbytes counts the prefix bytes consumed, repeats included, so it can
// exceed the number of filled slots and must not be used as an index limit.
TEST_F(InsnTest, LegacyPrefixSlots) {
    // A repeat is stored once, counted twice, and ends up in slot 3.
    decoded d = decode({0x66, 0x66, 0x89, 0xc8}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.prefixes.nbytes, 2);
    EXPECT_EQ(d.in.prefixes.bytes[0], 0x66);
    EXPECT_EQ(d.in.prefixes.bytes[1], 0);
    EXPECT_EQ(d.in.prefixes.bytes[3], 0x66);

    // The last prefix moves to slot 3; the others keep their slots.
    d = decode({0xf3, 0x66, 0x0f, 0x10, 0xc1}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.prefixes.bytes[0], 0xf3);
    EXPECT_EQ(d.in.prefixes.bytes[3], 0x66);
    // The attribute word shows which column was used. The later 0x66 decides it, not the 0xf3
    // before it, and the word equals the one TellingTableRows expects for 0x0f 0x10 in column 1.
    EXPECT_EQ(d.in.attr, INSN_MODRM | INSN_VEX_OK);  // 0x66 column of 0x0f 0x10

    // Four distinct stored, the first repeated last: swapped into slot 3.
    d = decode({0xf3, 0x66, 0x2e, 0x3e, 0xf3, 0x90}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    // The slots first fill as f3 66 2e 3e. The second 0xf3 is counted but takes no slot, and as
    // the last prefix it trades places with 0x3e, which leaves 3e 66 2e f3. Five prefix bytes and
    // the 0x90 opcode make the length 6.
    EXPECT_EQ(d.in.prefixes.nbytes, 5);
    EXPECT_EQ(d.in.prefixes.bytes[0], 0x3e);
    EXPECT_EQ(d.in.prefixes.bytes[1], 0x66);
    EXPECT_EQ(d.in.prefixes.bytes[2], 0x2e);
    EXPECT_EQ(d.in.prefixes.bytes[3], 0xf3);
    EXPECT_EQ(d.in.length, 6);

    // A fifth distinct prefix is read as the opcode.
    d = decode({0x66, 0x67, 0xf3, 0x2e, 0x3e, 0x90}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    // 66, 67, f3 and 2e use up the four slots, so 0x3e ends the prefix scan. The length is 4 + 1 =
    // 5, and the 0x90 is not consumed.
    EXPECT_EQ(d.in.prefixes.nbytes, 4);
    EXPECT_EQ(d.in.opcode.bytes[0], 0x3e);
    EXPECT_EQ(d.in.length, 5);
}

TEST_F(InsnTest, VexAndEvexPrefixBytes) {
    decoded d = decode({0xc5, 0xf8, 0x77}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    // Only the two encoded bytes are counted, although a third entry is filled in below. Code that
    // adds up lengths must use nbytes and not the number of entries in use.
    EXPECT_EQ(d.in.vex_prefix.nbytes, 2);
    EXPECT_EQ(d.in.vex_prefix.bytes[0], 0xc5);
    EXPECT_EQ(d.in.vex_prefix.bytes[1], 0xf8);
    // In a two-byte VEX prefix bit 7 of this byte is R, whereas in the last byte of a three-byte
    // prefix it is W. With the bit cleared, 0xf8 becomes 0x78, and a reader of the third entry
    // does not mistake R for W.
    EXPECT_EQ(d.in.vex_prefix.bytes[2], 0x78);  // second byte, bit 7 cleared
    EXPECT_EQ(d.in.opcode.bytes[0], 0x77);

    // In 32-bit mode 0xc4 starts a VEX prefix only when the top two bits of the next byte are both
    // set. 0x06 has them clear, so it is the ModRM of a memory operand, and the VEX field has to
    // stay empty.
    d = decode({0xc4, 0x06}, INSN_MODE_32);  // LES
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.vex_prefix.nbytes, 0);
    EXPECT_EQ(d.in.opcode.bytes[0], 0xc4);
    EXPECT_EQ(d.in.modrm.value, 0x06);

    d = decode({0x62, 0xf1, 0xfd, 0x48, 0x58, 0xc2}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.vex_prefix.nbytes, 4);
    EXPECT_EQ(d.in.vex_prefix.bytes[3], 0x48);
    EXPECT_EQ(d.in.opcode.bytes[0], 0x58);
    EXPECT_EQ(d.in.modrm.value, 0xc2);

    // Bit 7 of the second REX2 byte selects the 0x0f map without an escape byte in the code. The
    // opcode field therefore starts with 0xaf itself, unlike the legacy form, where bytes[0] is
    // 0x0f.
    d = decode({0xd5, 0x80, 0xaf, 0xc1}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.rex_prefix.nbytes, 2);
    EXPECT_EQ(d.in.rex_prefix.bytes[0], 0xd5);
    EXPECT_EQ(d.in.rex_prefix.bytes[1], 0x80);
    EXPECT_EQ(d.in.opcode.bytes[0], 0xaf);
}

TEST_F(InsnTest, ImmediateAndOffsetFields) {
    // An 8-byte immediate is kept as two 4-byte halves, low half first. The little-endian bytes 88
    // 77 66 55 give 0x55667788, and the next four give 0x11223344. The casts compare bit patterns,
    // so the signedness of the field does not matter.
    decoded d = decode({0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(static_cast<uint32_t>(d.in.immediate1.value), 0x55667788u);
    EXPECT_EQ(static_cast<uint32_t>(d.in.immediate2.value), 0x11223344u);

    // The same bytes after 0xa1 are an absolute address and not an immediate. They are split in
    // the same way but land in the moffset pair.
    d = decode({0xa1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(static_cast<uint32_t>(d.in.moffset1.value), 0x55667788u);
    EXPECT_EQ(static_cast<uint32_t>(d.in.moffset2.value), 0x11223344u);
    EXPECT_EQ(d.in.moffset1.nbytes, 4);
    EXPECT_EQ(d.in.moffset2.nbytes, 4);

    // The 0x66 prefix shortens the offset to two bytes, 34 12, and the selector 00 f0 follows.
    // Sign extension would turn the selector into -4096, hence a value with its top bit set.
    d = decode({0x66, 0x9a, 0x34, 0x12, 0x00, 0xf0}, INSN_MODE_32);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.immediate1.value, 0x1234);
    EXPECT_EQ(d.in.immediate2.value, 0xf000);  // selector zero-extended

    // ENTER has a 16-bit and then an 8-bit immediate. They go to the two immediate fields in the
    // order they are encoded.
    d = decode({0xc8, 0x10, 0x00, 0x01}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.immediate1.value, 0x10);
    EXPECT_EQ(d.in.immediate2.value, 1);

    // Sign extension of byte and word parts.
    d = decode({0x66, 0x81, 0x44, 0x24, 0xf0, 0xfe, 0xff}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    // ModRM 0x44 has mod 1 and rm 4, so a SIB byte and one displacement byte follow. 0xf0 reads as
    // -16, and with 0x66 the immediate is the word fe ff, which is -2. The nbytes fields keep the
    // encoded sizes, not the width of the extended value.
    EXPECT_EQ(d.in.displacement.value, -16);
    EXPECT_EQ(d.in.displacement.nbytes, 1);
    EXPECT_EQ(d.in.immediate.value, -2);
    EXPECT_EQ(d.in.immediate.nbytes, 2);

    // An undefined 0x0f opcode has attribute 0 and no ModRM.
    d = decode({0x0f, 0x04, 0xc0}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.in.attr, 0u);
    EXPECT_EQ(d.in.modrm.nbytes, 0);
    // The trailing 0xc0 would pass for a ModRM byte, so a length of 2 shows that it was not taken.
    EXPECT_EQ(d.in.length, 2);

    d = decode({0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    // The five signature bytes are held apart from the opcode. The opcode field describes the
    // instruction behind them, here cpuid, while the total length of 7 still covers both.
    EXPECT_EQ(d.in.emulate_prefix_size, 5);
    EXPECT_EQ(d.in.opcode.bytes[0], 0x0f);
    EXPECT_EQ(d.in.opcode.bytes[1], 0xa2);
}

// The instructions the #VC handler emulates, with the fields it reads.
struct vc_case {
    const char* what;
    bytes code;
    int length;
    // Zero in op1 doubles as the mark for a one-byte opcode, so an instruction whose second opcode
    // byte is 0x00 cannot be listed in this form.
    uint8_t op0, op1;  // opcode bytes (op1 0: one byte)
    // The mark has to be negative because zero is a real ModRM value: mov byte [rax],imm8 uses
    // 0x00.
    int modrm;         // -1: none
    int opnd, addr;
    bool rep;
};

// The operand size comes from prefixes and mode, not from the width of the access. Byte forms such
// as in al,dx, rep insb and movsb therefore report 4, and code that needs the access width has to
// look at the opcode too. For the word and larger port forms the field does follow 0x66, as in out
// 0x80,ax with 2.
const vc_case vc_cases[] = {
    {"in al,dx", {0xec}, 1, 0xec, 0, -1, 4, 8, false},
    {"in ax,dx", {0x66, 0xed}, 2, 0xed, 0, -1, 2, 8, false},
    {"out dx,eax", {0xef}, 1, 0xef, 0, -1, 4, 8, false},
    {"in al,0x70", {0xe4, 0x70}, 2, 0xe4, 0, -1, 4, 8, false},
    {"out 0x80,ax", {0x66, 0xe7, 0x80}, 3, 0xe7, 0, -1, 2, 8, false},
    {"rep insb", {0xf3, 0x6c}, 2, 0x6c, 0, -1, 4, 8, true},
    {"rep outsw", {0xf3, 0x66, 0x6f}, 3, 0x6f, 0, -1, 2, 8, true},
    {"addr32 rep outsd", {0x67, 0xf3, 0x6f}, 3, 0x6f, 0, -1, 4, 4, true},
    {"repne insd", {0xf2, 0x6d}, 2, 0x6d, 0, -1, 4, 8, true},
    {"mov eax,[rip+d32]", {0x8b, 0x05, 1, 2, 3, 4}, 6, 0x8b, 0, 0x05, 4, 8, false},
    {"mov [rsp+0x110],rdx", {0x48, 0x89, 0x94, 0x24, 0x10, 1, 0, 0}, 8, 0x89, 0, 0x94, 8, 8, false},
    {"mov byte [rax],imm8", {0xc6, 0x00, 0x12}, 3, 0xc6, 0, 0x00, 4, 8, false},
    {"movzx eax,byte [rsi]", {0x0f, 0xb6, 0x06}, 3, 0x0f, 0xb6, 0x06, 4, 8, false},
    {"rep movsq", {0xf3, 0x48, 0xa5}, 3, 0xa5, 0, -1, 8, 8, true},
    {"movsb", {0xa4}, 1, 0xa4, 0, -1, 4, 8, false},
    {"cpuid", {0x0f, 0xa2}, 2, 0x0f, 0xa2, -1, 4, 8, false},
    {"rdtsc", {0x0f, 0x31}, 2, 0x0f, 0x31, -1, 4, 8, false},
    {"rdtscp", {0x0f, 0x01, 0xf9}, 3, 0x0f, 0x01, 0xf9, 4, 8, false},
    {"rdmsr", {0x0f, 0x32}, 2, 0x0f, 0x32, -1, 4, 8, false},
    {"wrmsr", {0x0f, 0x30}, 2, 0x0f, 0x30, -1, 4, 8, false},
    {"vmmcall", {0x0f, 0x01, 0xd9}, 3, 0x0f, 0x01, 0xd9, 4, 8, false},
    {"monitor", {0x0f, 0x01, 0xc8}, 3, 0x0f, 0x01, 0xc8, 4, 8, false},
    {"mwait", {0x0f, 0x01, 0xc9}, 3, 0x0f, 0x01, 0xc9, 4, 8, false},
    {"wbinvd", {0x0f, 0x09}, 2, 0x0f, 0x09, -1, 4, 8, false},
};

TEST_F(InsnTest, ExceptionHandlerInstructions) {
    for (const auto& c : vc_cases) {
        SCOPED_TRACE(std::string(c.what) + " [" + hex(c.code) + "]");
        // Decoded from a 15-byte window, as the handler does: trailing
        // bytes must not be taken in.
        bytes window = c.code;
        // The longest listed instruction has eight bytes, so the resize only pads and never cuts.
        // A longer row is fine up to 15 bytes; beyond that its end would be lost here.
        window.resize(15, 0xcc);
        const decoded d = decode(window, INSN_MODE_64);
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.in.length, c.length);
        EXPECT_EQ(d.in.opcode.bytes[0], c.op0);
        EXPECT_EQ(d.in.opcode.nbytes, c.op1 ? 2 : 1);
        if (c.op1) {
            EXPECT_EQ(d.in.opcode.bytes[1], c.op1);
        }
        if (c.modrm < 0) {
            EXPECT_EQ(d.in.modrm.nbytes, 0);
        } else {
            EXPECT_EQ(d.in.modrm.nbytes, 1);
            EXPECT_EQ(d.in.modrm.value, c.modrm);
        }
        EXPECT_EQ(d.in.opnd_bytes, c.opnd);
        EXPECT_EQ(d.in.addr_bytes, c.addr);
        bool rep = false;
        // Scans all four slots, because the position depends on what else is present: 67 f3 6f has
        // its repeat prefix second. Both 0xf2 and 0xf3 count, which is why repne insd is listed
        // with rep set.
        for (int i = 0; i < 4; ++i) rep = rep || d.in.prefixes.bytes[i] == 0xf3 || d.in.prefixes.bytes[i] == 0xf2;
        EXPECT_EQ(rep, c.rep);
        // 0xe4 and 0xe7 are the listed port instructions with an immediate, and the port number is
        // their last byte. The mask drops a sign extension: port 0x80 stored as -128 compares as
        // 0x80 again.
        if (c.op0 == 0xe4 || c.op0 == 0xe7) {
            EXPECT_EQ(d.in.immediate.value & 0xff, c.code.back());
        }
    }
}

// Every cut of a complete instruction fails with -61 without reading past
// the cut (the guard page catches it); the full bytes decode.
TEST_F(InsnTest, TruncatedInstructionsFailCleanly) {
    // A sample must have no shorter whole instruction at its start, or one of its cuts would
    // decode and break the loop below. That rules out the forced emulation prefixes, which begin
    // with a complete UD2; CutForcedEmulationPrefix covers them.
    const bytes samples[] = {
        {0x2e, 0x48, 0xc7, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x66, 0x67, 0xa1, 0x34, 0x12, 0x00, 0x00},
        {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
        {0xc8, 0x10, 0x00, 0x01},
        {0xc4, 0xe3, 0x7d, 0x39, 0xc8, 0x01},
        {0x62, 0xf3, 0x75, 0x48, 0x25, 0xc2, 0xff},
        {0x62, 0xf4, 0x7d, 0x08, 0x81, 0x84, 0x24, 1, 2, 3, 4, 0x34, 0x12},
        {0xd5, 0x80, 0x84, 1, 2, 3, 4},
        {0x66, 0x0f, 0x3a, 0x0f, 0x44, 0x24, 0x10, 0x04},
        {0xf3, 0x0f, 0x01, 0xf9},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE("[" + hex(s) + "]");
        const decoded full = decode(s, INSN_MODE_64);
        // Without this check a sample that fails for another reason could pass as truncated at
        // every cut. The length check that follows ensures that the last byte belongs to the
        // instruction, so removing it really cuts something.
        ASSERT_EQ(full.rc, 0);
        ASSERT_EQ(full.in.length, s.size());
        // Starts at 0, so the empty buffer is tried for each sample too, and stops one byte short
        // of the full instruction.
        for (size_t cut = 0; cut < s.size(); ++cut) {
            const bytes part(s.begin(), s.begin() + static_cast<long>(cut));
            EXPECT_EQ(decode(part, INSN_MODE_64).rc, -61) << "cut at " << cut;
        }
    }
}

TEST_F(InsnTest, CutForcedEmulationPrefix) {
    // Shorter than the five-byte prefix: the UD2 alone.
    decoded d = decode({0x0f, 0x0b, 'k', 'v'}, INSN_MODE_64);
    ASSERT_EQ(d.rc, 0);
    // Four bytes cannot hold the five-byte signature, so k and v are left as the start of whatever
    // follows the UD2.
    EXPECT_EQ(d.in.length, 2);
    EXPECT_EQ(d.in.emulate_prefix_size, 0);
    // The whole prefix and nothing after it.
    d = decode({0x0f, 0x0b, 'k', 'v', 'm'}, INSN_MODE_64);
    EXPECT_EQ(d.rc, -61);
    // The size is recorded before the missing opcode is noticed, so the field is set even though
    // the decode fails.
    EXPECT_EQ(d.in.emulate_prefix_size, 5);
    // Legacy and REX prefixes are accepted after the signature, but they still need an opcode
    // behind them.
    d = decode({0x0f, 0x0b, 'x', 'e', 'n', 0xf3, 0x48}, INSN_MODE_64);
    EXPECT_EQ(d.rc, -61);
}

TEST_F(InsnTest, LengthArgumentIsCappedAt15) {
    // The caller says 100, but only 15 bytes are readable before the guard.
    const bytes code = cat({repeat(0x2e, 3), {0x48, 0xc7, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8}});
    decoded d = decode(code, INSN_MODE_64, 100);
    ASSERT_EQ(d.rc, 0);
    // The instruction uses all 15 bytes, so a cap even one byte higher would show as a fault only
    // if the decoder looked further. The next case makes it look further.
    EXPECT_EQ(d.in.length, 15);
    // After fifteen prefixes the decoder still needs an opcode, which would be byte 16. It has to
    // report -61 there instead of trusting the 100 and touching the guard page.
    d = decode(cat({repeat(0x66, 15)}), INSN_MODE_64, 100);
    EXPECT_EQ(d.rc, -61);
    // A negative length reads nothing.
    d = decode({0x90}, INSN_MODE_64, -5);
    EXPECT_EQ(d.rc, -61);
}

// Attribute words the tables must hold, as listed for the opcode map.
struct attr_case {
    const char* what;
    insn_attr_t got;
    insn_attr_t want;
};

// Moves an immediate type into its field of the attribute word, so that the expected words can be
// put together with OR.
constexpr insn_attr_t imm_of(insn_attr_t t) { return t << INSN_IMM_SHIFT; }
constexpr insn_attr_t grp_of(insn_attr_t g) { return g << INSN_GROUP_SHIFT; }

TEST_F(InsnTest, TellingTableRows) {
    const insn_attr_t M = INSN_MODRM;
    // Built inside the test on purpose of order: the lookups run as the array is initialised,
    // after the fixture has filled the tables. At namespace scope they would run before that.
    // Whole words are compared, so an extra bit fails a row just as a missing one does. The first
    // argument of the group lookups is a ModRM byte whose bits 3 to 5 hold the reg number, so 0x08
    // is reg 1 and 0x38 is reg 7.
    const attr_case cases[] = {
        {"0x0f", insn_primary_table[0x0f], 1u << INSN_ESCAPE_SHIFT},
        {"0x62", insn_primary_table[0x62], INSN_PFX_EVEX | M},
        {"0x70", insn_primary_table[0x70], imm_of(INSN_IMM_BYTE) | INSN_MARK23},
        {"0x7f", insn_primary_table[0x7f], imm_of(INSN_IMM_BYTE) | INSN_MARK23},
        {"0x80", insn_primary_table[0x80], grp_of(1) | M | imm_of(INSN_IMM_BYTE)},
        {"0x81", insn_primary_table[0x81], grp_of(1) | M | imm_of(INSN_IMM_VWORD32)},
        {"0x9a", insn_primary_table[0x9a], imm_of(INSN_IMM_PTR)},
        {"0xa0", insn_primary_table[0xa0], INSN_MOFFSET | INSN_MARK23},
        {"0xa3", insn_primary_table[0xa3], INSN_MOFFSET | INSN_MARK23},
        {"0xb8", insn_primary_table[0xb8], imm_of(INSN_IMM_VWORD)},
        {"0xbf", insn_primary_table[0xbf], imm_of(INSN_IMM_VWORD)},
        {"0xc8", insn_primary_table[0xc8], imm_of(INSN_IMM_WORD) | INSN_IMM2_BYTE},
        {"0xd5", insn_primary_table[0xd5], INSN_PFX_REX2 | imm_of(INSN_IMM_BYTE)},
        {"0xe8", insn_primary_table[0xe8], imm_of(INSN_IMM_VWORD32) | INSN_FORCE64},
        {"group 6 reg 0", group_attr_lookup(0x00, 0, insn_primary_table[0xf6]), M | imm_of(INSN_IMM_BYTE)},
        {"group 6 reg 1", group_attr_lookup(0x08, 0, insn_primary_table[0xf6]), M | imm_of(INSN_IMM_BYTE)},
        {"group 6 reg 2", group_attr_lookup(0x10, 0, insn_primary_table[0xf6]), M},
        {"group 6 reg 7", group_attr_lookup(0x38, 0, insn_primary_table[0xf6]), M},
        {"0f 10 no prefix", escape_attr_lookup(0x10, 0, insn_primary_table[0x0f]), M | INSN_VARIANT | INSN_VEX_OK},
        {"0f 10 0x66", escape_attr_lookup(0x10, 1, insn_primary_table[0x0f]), M | INSN_VEX_OK},
        {"0f 38", escape_attr_lookup(0x38, 0, insn_primary_table[0x0f]), 2u << INSN_ESCAPE_SHIFT},
        {"0f 3a", escape_attr_lookup(0x3a, 0, insn_primary_table[0x0f]), 3u << INSN_ESCAPE_SHIFT},
        {"0f 78 0x66", escape_attr_lookup(0x78, 1, insn_primary_table[0x0f]), M | INSN_VEX_OK | INSN_EVEX_ONLY},
        {"group 27 reg 1", insn_group_tables[27][0][1], M | INSN_VEX_OK | INSN_VEX_ONLY},
        {"group 27 reg 3", insn_group_tables[27][0][3], M | INSN_VEX_OK | INSN_VEX_ONLY},
        {"map 4 0x01", vex_attr_lookup(0x01, 4, 0), M | INSN_VARIANT | INSN_VEX_OK | INSN_EVEX_ONLY | INSN_SCALABLE},
        {"0f 31 (rdtsc) bit 23", escape_attr_lookup(0x31, 0, insn_primary_table[0x0f]), INSN_MARK23},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // Bit 23 marks exactly the listed one-byte and 0x0f opcodes.
    for (int i = 0; i < 256; ++i) {
        const bool one_byte = (i >= 0x70 && i <= 0x7f) || (i >= 0xa0 && i <= 0xaf) || (i >= 0xe4 && i <= 0xe7) ||
                              (i >= 0xec && i <= 0xef);
        // Compares in both directions, so a mark on an unlisted opcode fails as well as a missing
        // one.
        EXPECT_EQ((insn_primary_table[i] & INSN_MARK23) != 0, one_byte) << "one-byte " << i;
        // 0x36 is left out, so the range cannot simply be widened to 0x30 through 0x37. The lookup
        // below uses column 0, the one without a prefix.
        const bool two_byte = (i >= 0x30 && i <= 0x35) || i == 0x37;
        EXPECT_EQ((escape_attr_lookup(static_cast<uint8_t>(i), 0, insn_primary_table[0x0f]) & INSN_MARK23) != 0,
                  two_byte)
            << "0x0f " << i;
    }
    // The scalable bit only in the no-prefix and 0x66 columns of map 4.
    for (int m = 0; m < 32; ++m)
        for (int c = 0; c < 4; ++c) {
            const insn_attr_t* t = insn_vex_tables[m][c];
            // Many map and column pairs have no table, and a null entry must be skipped before it
            // is indexed. Columns 0 and 1 of map 4 are the ones where the bit is allowed.
            if (!t || (m == 4 && c <= 1)) continue;
            for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i] & INSN_SCALABLE, 0u) << "map " << m << " column " << c;
        }
    // Bit 24 and bits 26-31 are never set.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(insn_primary_table[i] & 0xfd000000u, 0u) << i;
    for (const auto& a : insn_attr_arrays.map)
        for (insn_attr_t w : a) ASSERT_EQ(w & 0xfd000000u, 0u);
}

// Which pointer-table entries are present after the fill.
TEST_F(InsnTest, PointerTableShape) {
    // Writes one digit per prefix column, column 0 first, so "1011" means that only column 1 has
    // no table. The array parameter is really a pointer, and the caller must pass a row of four
    // entries.
    auto present = [](const insn_attr_t* const row[4]) {
        std::string s;
        for (int c = 0; c < 4; ++c) s += row[c] ? '1' : '0';
        return s;
    };
    EXPECT_EQ(present(insn_escape_tables[0]), "0000");
    for (int e = 1; e <= 3; ++e) {
        EXPECT_EQ(present(insn_escape_tables[e]), "1111") << "escape " << e;
        // Compares addresses, not contents: VEX maps 1 to 3 share their arrays with the escape
        // maps. A changed entry affects legacy and VEX decoding alike, and only flags such as
        // INSN_VEX_ONLY or INSN_EVEX_ONLY in the word keep the encodings apart.
        for (int c = 0; c < 4; ++c) EXPECT_EQ(insn_vex_tables[e][c], insn_escape_tables[e][c]);
    }
    // Eight strings are given for 32 entries. The others are null pointers and are read below as
    // "0000", which matches the failure expected for VEX map 8.
    const char* vex_want[32] = {"0000", "1111", "1111", "1111", "1111", "1111", "1111", "1011"};
    for (int m = 0; m < 32; ++m)
        EXPECT_EQ(present(insn_vex_tables[m]), vex_want[m] ? vex_want[m] : "0000") << "map " << m;
    std::string group_want[32];
    for (auto& g : group_want) g = "0000";
    for (int g : {4, 5, 6, 7, 8, 9, 13, 14, 27}) group_want[g] = "1000";
    group_want[10] = "1001";
    group_want[11] = group_want[15] = "1010";
    for (int g : {16, 17, 18, 25, 26}) group_want[g] = "1100";
    group_want[21] = "1111";
    group_want[24] = "1110";
    for (int g = 0; g < 32; ++g) EXPECT_EQ(present(insn_group_tables[g]), group_want[g]) << "group " << g;
    // Every group number in the tables has an array or is one of those
    // decoded from the opcode's own attribute alone.
    for (int i = 0; i < 256; ++i) {
        const insn_attr_t g = insn_group(insn_primary_table[i]);
        // Groups 1, 2 and 3 have no array because reg does not change how they are decoded: 0x80
        // carries its ModRM and byte immediate flags in its own word. A new group number without
        // an array fails here unless it is added to this list.
        EXPECT_TRUE(g == 0 || insn_group_tables[g][0] || g == 1 || g == 2 || g == 3) << i;
    }
}

// Lengths against objdump's decoding of the assembled lists.
struct listed {
    std::string text;
    bytes code;
};

// Reads lines made of an address with a colon, a tab, hex bytes, a tab and the instruction text. A
// file that cannot be opened gives an empty list, which the minimum count in check_listing turns
// into a failure.
std::vector<listed> read_listing(const char* path) {
    std::ifstream in(path);
    std::vector<listed> out;
    std::string line;
    while (std::getline(in, line)) {
        const auto t1 = line.find('\t');
        // A line without a colon is skipped as well, since npos is greater than any tab position.
        if (t1 == std::string::npos || line.find(':') > t1) continue;
        const auto t2 = line.find('\t', t1 + 1);
        // A line that only continues the bytes of the previous instruction has no second tab and
        // is dropped. Each instruction therefore needs all its bytes on one line, or its expected
        // length comes out too short.
        if (t2 == std::string::npos) continue;
        listed l;
        l.text = line.substr(t2 + 1);
        std::istringstream hexes(line.substr(t1 + 1, t2 - t1 - 1));
        std::string h;
        while (hexes >> h) l.code.push_back(static_cast<uint8_t>(std::stoul(h, nullptr, 16)));
        if (!l.code.empty()) out.push_back(l);
    }
    return out;
}

void check_listing(const char* path, insn_mode mode, size_t at_least) {
    const auto list = read_listing(path);
    // The minimum keeps a missing or badly parsed listing from passing with nothing compared. A
    // fatal assertion returns from this helper only, not from the test that called it.
    ASSERT_GE(list.size(), at_least) << path;
    bytes stream;
    for (const auto& l : list) stream.insert(stream.end(), l.code.begin(), l.code.end());
    size_t at = 0;
    for (const auto& l : list) {
        // Decode from the running stream so the next instruction's bytes
        // follow, as in memory.
        const size_t n = std::min<size_t>(15, stream.size() - at);
        const bytes window(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        const decoded d = decode(window, mode);
        EXPECT_EQ(d.rc, 0) << l.text << " [" << hex(l.code) << "]";
        EXPECT_EQ(d.in.length, l.code.size()) << l.text << " [" << hex(l.code) << "]";
        // Advances by the listed length and not the decoded one, so a single wrong length does not
        // shift the instructions after it. The stream is made from the same list, so the position
        // cannot pass its end.
        at += l.code.size();
    }
}

// The count is a lower bound, so a listing can grow without a change here, but one that shrinks
// below 240 entries fails.
TEST_F(InsnTest, LengthsMatchObjdump64) { check_listing(ORACLE64_LISTING, INSN_MODE_64, 240); }

TEST_F(InsnTest, LengthsMatchObjdump32) { check_listing(ORACLE32_LISTING, INSN_MODE_32, 60); }

}  // namespace
