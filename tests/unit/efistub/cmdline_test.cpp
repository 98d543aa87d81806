// Stub command line: load options to UTF-8, the EFI_LOAD_OPTION wrapper and
// the stub's own options.
#include <cstring>
#include <vector>

#include "stub_fixture.h"

namespace {

using namespace efi;

// Follows a command line from the raw bytes the firmware hands over to the option globals the stub
// acts on. convert() attaches UTF-16 bytes to a fake loaded image and has the stub turn them into
// UTF-8; load_option() and node() build the descriptor some firmware wraps around those bytes;
// current_flags() gathers the globals that parse_stub_options() sets. Globals and console text
// outlive a single run, so the table loops reset or clear them before a row, or its result would
// mix with the previous one.
std::vector<uint8_t> utf16_bytes(const std::u16string& s) {
    std::vector<uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}
// Widens char by char, which is right for ASCII alone. Rows with other characters must use the
// char16_t overload, since a UTF-8 sequence would become one unit per byte.
std::vector<uint8_t> utf16_bytes(const std::string& ascii) {
    return utf16_bytes(std::u16string(ascii.begin(), ascii.end()));
}

class cmdline : public stub_test {
protected:
    struct converted {
        std::string line;  // "<NULL>" when none was returned
        int size = 0;
    };
    // The loaded image refers to the vector's own bytes, so options must stay alive until run() is
    // over. With have_options false the image gets a null pointer.
    converted convert(const std::vector<uint8_t>& options, bool have_options = true) {
        const uint64_t handle = fw->new_handle();
        const uint64_t image = fw->add_loaded_image(handle, have_options ? options.data() : nullptr,
                                                    static_cast<uint32_t>(options.size()));
        // Presets that a successful conversion does not produce, so a null result can be told from
        // an empty line, which has the size 1.
        converted c{"<NULL>", -1};
        run([&] {
            char* line = load_options_to_cmdline(image, &c.size);
            if (line != nullptr) c.line = line;
        });
        return c;
    }
};
STUB_FORMS(cmdline);

// The tagged event id of a measurement's event record.
uint32_t measured_event_id(const fakefw::tcg2_unit::measurement& m) {
    uint32_t id = 0;
    // The id is read from bytes 18 to 21, hence the minimum of 22. A shorter record yields 0,
    // which then fails the comparison. memcpy is used because offset 18 is not aligned for a
    // 32-bit read.
    if (m.event.size() >= 22) std::memcpy(&id, m.event.data() + 18, 4);
    return id;
}

const char* const too_long_0 = "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\n";

TEST_P(cmdline, load_options_become_the_utf8_command_line) {
    const std::string a1000(1000, 'a');
    const std::string b1999(1999, 'b');
    const std::string c2047(2047, 'c');
    struct row {
        const char* what;
        std::vector<uint8_t> options;
        std::string line;
        std::string console;
    };
    // Six bytes of text and one more make 7, so three whole units remain and the last byte is
    // dropped.
    auto odd = utf16_bytes("abc");
    odd.push_back('d');
    // The explicit length is needed: built from the bare literal, the string would stop at the
    // embedded NUL.
    auto embedded_nul = utf16_bytes(std::u16string(u"ab\0cd", 5));
    // The limit is 2047 bytes of UTF-8 plus the NUL, counted after conversion: 2 + 2043 letters +
    // a two-byte character is 2047 and fits, one letter more does not. A longer line is cut at the
    // last white space outside quotes that is within the limit, so "x " and 2046 letters leave
    // just "x", and a line without white space leaves nothing. An unpaired surrogate turns into
    // U+FFFD before further text, but a high one at the end of the line is dropped.
    const row rows[] = {
        {"plain words", utf16_bytes("nokaslr quiet"), "nokaslr quiet", ""},
        {"line feed ends the line", utf16_bytes("a b\nc d"), "a b", ""},
        {"embedded NUL ends the line", embedded_nul, "ab", ""},
        {"odd size: last byte ignored", odd, "abc", ""},
        {"two- and three-byte characters", utf16_bytes(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac", ""},
        {"surrogate pair", utf16_bytes(u"x\xd83d\xde00y"), "x\xf0\x9f\x98\x80y", ""},
        {"final lone high surrogate", utf16_bytes(u"ab\xd83d"), "ab", ""},
        {"high surrogate before a final one", utf16_bytes(u"\xda04\xda1f"), "", ""},
        {"lone high surrogate before a line feed", utf16_bytes(u"ab\xd83d\ncd"), "ab", ""},
        {"high surrogate before a letter", utf16_bytes(u"\xd83dz"), "\xef\xbf\xbdz", ""},
        {"lone low surrogate", utf16_bytes(u"\xde00z"), "\xef\xbf\xbdz", ""},
        {"3000 bytes, one space at 1000", utf16_bytes(a1000 + " " + std::string(1999, 'a')), a1000,
         "EFI stub: ERROR: Command line is too long: truncated to 1000 bytes\n"},
        {"3000 bytes without white space", utf16_bytes(std::string(3000, 'a')), "", too_long_0},
        {"white space inside quotes is never the cut",
         utf16_bytes(a1000 + " \"" + std::string(500, 'q') + " " + std::string(1500, 'q') + "\""), a1000,
         "EFI stub: ERROR: Command line is too long: truncated to 1000 bytes\n"},
        {"exactly 2047 bytes", utf16_bytes(c2047), c2047, ""},
        {"2048 bytes", utf16_bytes("x " + std::string(2046, 'c')), "x",
         "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\n"},
        {"2047 bytes ending in a two-byte character", utf16_bytes(u"x " + std::u16string(2043, u'c') + u"\u00e9"),
         "x " + std::string(2043, 'c') + "\xc3\xa9", ""},
        {"2048 bytes ending in a two-byte character", utf16_bytes(u"x " + std::u16string(2044, u'c') + u"\u00e9"), "x",
         "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\n"},
        {"no options", {}, "", ""},
    };
    fw->tcg2().add_tcg2();
    for (const row& r : rows) {
        fw->clear_console();
        // The fake's measurement list grows over the rows, so the count from before the conversion
        // is needed to see what this row added.
        const size_t measured = fw->tcg2().state.measurements.size();
        const converted c = convert(r.options, !r.options.empty());
        EXPECT_EQ(c.line, r.line) << r.what;
        // The reported size includes the terminating NUL: 14 for "nokaslr quiet", 1 for an empty
        // line.
        EXPECT_EQ(c.size, static_cast<int>(r.line.size() + 1)) << r.what;
        EXPECT_EQ(console_output(), r.console) << r.what;
        // Measured whole, before anything else, unless there is nothing.
        ASSERT_EQ(fw->tcg2().state.measurements.size() - measured, r.options.empty() ? 0u : 1u) << r.what;
        if (!r.options.empty()) {
            // The raw options are measured, not the converted line. The odd-sized row counts all 7
            // bytes, and a 3000-character line that gets cut still counts 6000.
            EXPECT_EQ(fw->tcg2().state.measurements.back().size, r.options.size()) << r.what;
            EXPECT_EQ(measured_event_id(fw->tcg2().state.measurements.back()), 0x8F3B22EDu) << r.what;
        }
    }
    (void)b1999;
}

TEST_P(cmdline, conversion_without_pool_gives_no_line) {
    fw->fail(fakefw::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    const converted c = convert(utf16_bytes("quiet"));
    EXPECT_EQ(c.line, "<NULL>");
    EXPECT_EQ(console_output(), "");
}

// An EFI_LOAD_OPTION: attributes, path length, description, device path,
// optional data.
std::vector<uint8_t> load_option(uint32_t attributes, std::vector<std::vector<uint8_t>> nodes,
                                 const std::vector<uint8_t>& optional_data, int path_length_skew = 0) {
    std::vector<uint8_t> path;
    for (const auto& n : nodes) path.insert(path.end(), n.begin(), n.end());
    std::vector<uint8_t> b(6);
    std::memcpy(b.data(), &attributes, 4);
    // Skew changes the stated length and leaves the bytes as they are, which is how a path length
    // that misses the end node by one is made.
    const uint16_t length = static_cast<uint16_t>(path.size() + path_length_skew);
    std::memcpy(b.data() + 4, &length, 2);
    // Length 7 takes in the NUL that ends the description; without it the reader could not find
    // where the device path begins.
    const auto description = utf16_bytes(std::u16string(u"Kernel\0", 7));
    b.insert(b.end(), description.begin(), description.end());
    b.insert(b.end(), path.begin(), path.end());
    b.insert(b.end(), optional_data.begin(), optional_data.end());
    return b;
}
std::vector<uint8_t> node(uint8_t type, uint8_t sub_type, uint16_t length) {
    // At least the four header bytes are stored, but the length field below holds the requested
    // value. node(4, 4, 2) is therefore a four-byte node that claims to have two.
    std::vector<uint8_t> n(length < 4 ? 4 : length, 0x11);
    n[0] = type;
    n[1] = sub_type;
    std::memcpy(n.data() + 2, &length, 2);
    return n;
}

TEST_P(cmdline, a_load_option_descriptor_yields_its_optional_data) {
    const auto data = utf16_bytes("root=/dev/vda quiet");
    const auto wrapped = load_option(LOAD_OPTION_ACTIVE | 0x0100, {node(4, 4, 12), node(0xff, 0xff, 4)}, data);
    const char* const warnings = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n"
                                 "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\n";
    fw->tcg2().add_tcg2();
    // The second round shows that the two warnings are printed once and not for every conversion,
    // while unwrapping and measuring go on as before.
    for (int round = 0; round < 2; ++round) {
        fw->clear_console();
        const converted c = convert(wrapped);
        EXPECT_EQ(c.line, "root=/dev/vda quiet");
        ASSERT_FALSE(fw->tcg2().state.measurements.empty());
        EXPECT_EQ(fw->tcg2().state.measurements.back().size, wrapped.size()) << "measured before unwrapping";
        EXPECT_EQ(console_output(), round == 0 ? warnings : "") << "round " << round;
    }
    // Nothing after the path: no command line at all.
    EXPECT_EQ(convert(load_option(0, {node(0x7f, 0xff, 4)}, {})).line, "");
}

TEST_P(cmdline, malformed_descriptors_stay_plain_text) {
    struct row {
        const char* what;
        std::vector<uint8_t> options;
    };
    const auto data = utf16_bytes("root=x");
    const row rows[] = {
        {"LOAD_OPTION_FORCE_RECONNECT",
         load_option(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT, {node(0x7f, 0xff, 4)}, data)},
        {"path length one too long", load_option(1, {node(4, 4, 8), node(0x7f, 0xff, 4)}, data, 1)},
        {"path length one too short", load_option(1, {node(4, 4, 8), node(0x7f, 0xff, 4)}, data, -1)},
        {"node shorter than its header", load_option(1, {node(4, 4, 2), node(0x7f, 0xff, 4)}, data)},
        {"node beyond the options", load_option(1, {node(4, 4, 200)}, {})},
        {"no end node", load_option(1, {node(4, 4, 8)}, {})},
        {"unterminated description", {1, 0, 0, 0, 4, 0, 'L', 0, 'x', 0}},
        {"five bytes", {1, 0, 0, 0, 4}},
    };
    // The descriptor check works on the caller's pointer and size in place. For a malformed
    // descriptor both must come back untouched and nothing may be printed, so the bytes are then
    // treated as ordinary text.
    for (const row& r : rows) {
        const uint8_t* p = r.options.data();
        uint32_t size = static_cast<uint32_t>(r.options.size());
        fw->clear_console();
        run([&] { unwrap_load_option_descriptor(&p, &size); });
        EXPECT_EQ(p, r.options.data()) << r.what;
        EXPECT_EQ(size, r.options.size()) << r.what;
        EXPECT_EQ(console_output(), "") << r.what;
    }
    // An end node with bit 7 of its type set ends the path too.
    const auto end_ff = load_option(1, {node(0xff, 0xff, 4)}, data);
    const uint8_t* p = end_ff.data();
    uint32_t size = static_cast<uint32_t>(end_ff.size());
    run([&] { unwrap_load_option_descriptor(&p, &size); });
    EXPECT_EQ(size, data.size());
    // The optional data is the tail of the descriptor: 6 header bytes, 14 of description and 4 of
    // path put it at offset 24 of 36, with 12 bytes left.
    EXPECT_EQ(p, end_ff.data() + end_ff.size() - data.size());
}

// Snapshot of the stub's option globals. The member defaults are the state expected before any
// option is parsed, so flags{} stands for "nothing changed".
struct flags {
    int nokaslr = 0, noinitrd = 0, no5lvl = 0, mem_encrypt = 0, nochunk = 0, nosoftreserve = 0, pci_dma = 0, level = 7;
    bool operator==(const flags&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which would
// otherwise show raw bytes.
void PrintTo(const flags& f, std::ostream* os) {
    *os << "{nokaslr " << f.nokaslr << ", noinitrd " << f.noinitrd << ", no5lvl " << f.no5lvl << ", mem_encrypt "
        << f.mem_encrypt << ", nochunk " << f.nochunk << ", nosoftreserve " << f.nosoftreserve
        << ", disable_early_pci_dma " << f.pci_dma << ", level " << f.level << "}";
}
// The initialiser goes by position and the members are all int, so an order different from the
// struct's would compile and compare the wrong options.
flags current_flags() {
    return {stub_opt_nokaslr,
            stub_opt_noinitrd,
            stub_opt_no5lvl,
            stub_opt_mem_encrypt,
            stub_opt_nochunk,
            boot::stub_opt_nosoftreserve,
            stub_opt_disable_early_pci_dma,
            stub_log_level};
}

TEST_P(cmdline, stub_options) {
    auto with = [](auto change) {
        flags f;
        change(f);
        return f;
    };
    struct row {
        std::string line;
        flags expected;
    };
    // A lone "--" ends the stub's options except those further up the line, whereas "--=x" is an
    // ordinary word. For quiet and efi=debug the later one decides the level, 4 or 10. A second
    // efi= drops an earlier nochunk but keeps disable_early_pci_dma, and an unknown mem_encrypt
    // value leaves the earlier choice. The two long rows have 2048 and 2038 bytes: the first is
    // one over the limit and loses its option.
    const row rows[] = {
        {"", {}},
        {"nokaslr", with([](flags& f) { f.nokaslr = 1; })},
        {"nokaslr=0", with([](flags& f) { f.nokaslr = 1; })},
        {"-- nokaslr", {}},
        {"quiet -- efi=debug", with([](flags& f) { f.level = 4; })},
        {"root=/dev/sda --=x nokaslr", with([](flags& f) { f.nokaslr = 1; })},
        {"  noinitrd\tno5lvl ", with([](flags& f) {
             f.noinitrd = 1;
             f.no5lvl = 1;
         })},
        {"noinitrdx no5lvl2 nokaslr_", {}},
        {"mem_encrypt=on", with([](flags& f) { f.mem_encrypt = 1; })},
        {"mem_encrypt=off", with([](flags& f) { f.mem_encrypt = -1; })},
        {"mem_encrypt=off,on", with([](flags& f) { f.mem_encrypt = 1; })},
        {"mem_encrypt=maybe mem_encrypt", {}},
        {"mem_encrypt=on mem_encrypt=none", with([](flags& f) { f.mem_encrypt = 1; })},
        {"efi=nochunk,nosoftreserve", with([](flags& f) {
             f.nochunk = 1;
             f.nosoftreserve = 1;
         })},
        {"efi=nochunk efi=debug", with([](flags& f) { f.level = 10; })},
        {"efi=disable_early_pci_dma", with([](flags& f) { f.pci_dma = 1; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=nochunk", with([](flags& f) {
             f.pci_dma = 1;
             f.nochunk = 1;
         })},
        {"efi efi=nochunkx", {}},
        {"efi=debug quiet", with([](flags& f) { f.level = 4; })},
        {"quiet efi=\"debug,nochunk\"", with([](flags& f) {
             f.level = 10;
             f.nochunk = 1;
         })},
        {"\"nokaslr\" nokaslr\"\"", with([](flags& f) { f.nokaslr = 1; })},
        {std::string(2040, 'x') + " nokaslr", {}},
        {std::string(2030, 'x') + " nokaslr", with([](flags& f) { f.nokaslr = 1; })},
    };
    for (const row& r : rows) {
        // Parsing changes just the globals its line names, so without this reset a row would
        // inherit the options of the row before.
        fakefw::reset_stub_globals();
        // Starts as a value other than EFI_SUCCESS, so a parser that was not reached cannot pass.
        efi_status status = 1;
        run([&] { status = parse_stub_options(r.line.c_str()); });
        EXPECT_EQ(status, EFI_SUCCESS) << r.line.substr(0, 60);
        EXPECT_EQ(current_flags(), r.expected) << "line: " << r.line.substr(0, 60);
        EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty()) << "copy not freed: " << r.line.substr(0, 60);
    }
}

TEST_P(cmdline, video_efifb_text_goes_to_the_graphics_parser) {
    struct row {
        const char* line;
        uint32_t kind;  // of the graphics request
        uint32_t mode;
    };
    const row rows[] = {
        {"video=efifb:list", video_list, 0},
        {"video=efifb:", video_keep, 0},
        {"video=efifb:auto,mode=2 nokaslr", video_mode_number, 2},
        {"video=vesafb:list video=efifb video", video_keep, 0},
        {"-- video=efifb:list", video_keep, 0},
    };
    for (const row& r : rows) {
        // Several rows expect video_keep, the state of a cleared request; leftovers of the
        // previous row would make them fail.
        video_request = {};
        run([&] { ASSERT_EQ(parse_stub_options(r.line), EFI_SUCCESS); });
        EXPECT_EQ(video_request.kind, r.kind) << r.line;
        EXPECT_EQ(video_request.mode_or_width, r.mode) << r.line;
    }
}

TEST_P(cmdline, option_parsing_failures_and_no_line) {
    fw->fail(fakefw::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    run([&] {
        EXPECT_EQ(parse_stub_options("nokaslr"), EFI_OUT_OF_RESOURCES);
        // A null line is valid and returns before the copy is made, so the allocation count below
        // stays at the one failed attempt.
        EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    });
    EXPECT_EQ(current_flags(), flags{});
    EXPECT_EQ(fw->calls(fakefw::service::AllocatePool), 1u) << "a NULL line allocates nothing";
}

}  // namespace
