// Stub console: UTF-8 to UTF-16 output and levelled printing.
#include "fake_arch.h"
#include "stub_fixture.h"
#include "uart16550.h"

namespace {

using namespace efi;

// Sends text through the stub's console code and compares what arrives, as UTF-16 units at the
// fake firmware's output or, once boot services are gone, as bytes at a fake serial port.
// puts_utf8 does the conversion and splitting, while stub_printk adds the level filter, the prefix
// and the length limit on top. The log level and boot_services_exited are globals that steer this
// path, so cases set them before printing.
class console : public stub_test {};
STUB_FORMS(console);

TEST_P(console, utf8_becomes_utf16_with_cr_before_lf) {
    struct row {
        const char* what;
        std::string bytes;
        std::u16string units;
    };
    // Invalid input is not dropped or replaced: its bytes go out one by one as units of the same
    // value, so the overlong pair c0 80 becomes U+00C0 U+0080. After a bad lead byte decoding
    // resumes at the next byte, which is why the z in "\xe2z\x82" survives.
    const row rows[] = {
        {"line feed", "a\nb", u"a\r\nb"},
        {"two-byte character", "\xc3\xa9", u"\u00e9"},
        {"three-byte character", "\xe2\x82\xac", u"\u20ac"},
        {"overlong form", "\xc0\x80", u"\u00c0\u0080"},
        {"four-byte character", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"encoded surrogate", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        {"stray continuation", "\x80z", u"\u0080z"},
        {"cut short by the end", "x\xe2\x82", u"x\u00e2\u0082"},
        {"cut short by a letter", "\xe2z\x82", u"\u00e2z\u0082"},
        {"five leading ones", "\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
    };
    for (const row& r : rows) {
        fw->clear_console();
        run([&] { puts_utf8(r.bytes.c_str()); });
        ASSERT_EQ(fw->output_calls().size(), 1u) << r.what;
        EXPECT_EQ(fw->output_calls()[0], r.units) << r.what;
    }
}

TEST_P(console, long_text_goes_out_in_pieces_of_at_most_128_units) {
    const std::string text(300, 'x');
    run([&] { puts_utf8(text.c_str()); });
    EXPECT_EQ(fw->output_calls().size(), 3u);
    // The added 1 is the terminating NUL, so a piece carries at most 127 units and 300 letters
    // need three calls.
    for (const auto& call : fw->output_calls()) EXPECT_LE(call.size() + 1, 128u);
    EXPECT_EQ(console_output(), text);

    // CRs and surrogate pairs near the cut still fit the buffer.
    fw->clear_console();
    std::string mixed;
    // Both kinds of character take two units, a surrogate pair or CR LF. As 127 is odd, filling a
    // piece to the last unit would split one of them.
    for (int i = 0; i < 100; ++i) mixed += i % 2 ? "\n" : "\xf0\x9f\x98\x80";
    run([&] { puts_utf8(mixed.c_str()); });
    for (const auto& call : fw->output_calls()) EXPECT_LE(call.size() + 1, 128u);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += i % 2 ? "\n" : "\xf0\x9f\x98\x80";
    EXPECT_EQ(console_output(), expected);
}

TEST_P(console, printk_levels_prefix_and_markers) {
    struct row {
        const char* options;  // stub options that set the threshold
        const char* format;
        std::string printed;  // empty: suppressed
    };
    // Text without a marker ignores the threshold and gets no prefix, so "plain" appears even with
    // quiet. The marker c also prints without a prefix, and an unknown marker letter is printed as
    // ordinary text.
    const row rows[] = {
        {"", STUB_ERR "ERROR: bad %d\n", "EFI stub: ERROR: bad 7\n"},
        {"", STUB_WARN "WARNING: w\n", "EFI stub: WARNING: w\n"},
        {"", STUB_INFO "info\n", "EFI stub: info\n"},
        {"", STUB_DEBUG "DEBUG: d\n", ""},
        {"",
         "\001"
         "0"
         "level zero\n",
         "EFI stub: level zero\n"},
        {"", "plain %d\n", "plain 7\n"},
        {"",
         "\001"
         "c"
         "more\n",
         "more\n"},
        {"",
         "\001"
         "x"
         "kept\n",
         "\001xkept\n"},
        {"quiet", STUB_ERR "ERROR: e\n", "EFI stub: ERROR: e\n"},
        {"quiet", STUB_WARN "WARNING: w\n", ""},
        {"quiet", STUB_INFO "info\n", ""},
        {"quiet", "plain\n", "plain\n"},
        {"efi=debug", STUB_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\n"},
        {"quiet efi=debug", STUB_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\n"},
        {"efi=debug quiet", STUB_INFO "info\n", ""},
    };
    for (const row& r : rows) {
        // Rows with empty options rely on the default threshold, which an earlier quiet or
        // efi=debug row has changed.
        stub_log_level = stub_log_default;
        fw->clear_console();
        int result = 99;
        run([&] {
            ASSERT_EQ(parse_stub_options(r.options), EFI_SUCCESS);
            result = stub_printk(r.format, 7);
        });
        // Adding 2 skips the marker's two bytes in the failure text; in formats without a marker
        // it merely hides two letters.
        EXPECT_EQ(console_output(), r.printed) << "options \"" << r.options << "\", " << r.format + 2;
        const std::string prefix = "EFI stub: ";
        const bool prefixed = r.printed.compare(0, prefix.size(), prefix) == 0;
        // The return value counts the formatted message without the prefix: "EFI stub: info\n" has
        // 15 bytes but gives 5. A suppressed message gives 0.
        const int formatted = static_cast<int>(r.printed.size() - (prefixed ? prefix.size() : 0));
        EXPECT_EQ(result, formatted) << "options \"" << r.options << "\", " << r.format + 2;
    }
}

TEST_P(console, printk_cuts_messages_beyond_255_bytes) {
    // The lengths sit on both sides of the limit: 255 bytes still pass whole. At 256 the call
    // returns -1, yet the first 255 bytes and a notice are printed.
    for (size_t length : {254u, 255u, 256u, 400u}) {
        fw->clear_console();
        const std::string text(length, 'm');
        int result = 0;
        run([&] { result = stub_printk(STUB_ERR "%s", text.c_str()); });
        if (length <= 255) {
            EXPECT_EQ(result, static_cast<int>(length));
            EXPECT_EQ(console_output(), "EFI stub: " + text);
        } else {
            EXPECT_EQ(result, -1) << length;
            EXPECT_EQ(console_output(), "EFI stub: " + text.substr(0, 255) + "[Message truncated]\n") << length;
        }
    }
}

TEST_P(console, decompression_failure_is_a_warning) {
    run([] { report_decompress_failure("bad chunk"); });
    EXPECT_EQ(console_output(), "EFI stub: WARNING: Decompression failed: bad chunk\n");
}

// After ExitBootServices no firmware service may be used: printed text and
// the fault report go to COM1.
TEST_P(console, after_the_exit_text_and_fault_reports_go_to_the_serial_port) {
    fake::uart16550 uart;
    fake::attach_device(0x3f8, 8, uart);
    // Set by hand in place of a real exit; this global makes the console code leave the firmware
    // alone and use the port attached above.
    boot_services_exited = 1;
    run([] { stub_printk(STUB_ERR "ERROR: late %d\n", 5); });
    EXPECT_EQ(uart.transmitted_and_pending(), "EFI stub: ERROR: late 5\r\n");
    boot::pt_regs regs{};
    regs.orig_ax = 2;
    // The fault report ends in a halt and does not return, so the outcome has to come from
    // fw->run. Vector 14, the error code 2 from orig_ax and the address 0x1000 must all show up in
    // the text.
    const fakefw::outcome o = fw->run([&] { stub_fault_report(&regs, 14, 0x40, 0x1000); });
    EXPECT_EQ(o.how, fakefw::outcome::halted) << o.how << " " << o.error;
    EXPECT_NE(uart.transmitted_and_pending().find("EFI stub: ERROR: Unexpected exception 14 in the stub\r\n"
                                                  "Error Code: 0x0000000000000002\r\nCR2: 0x0000000000001000\r\n"),
              std::string::npos)
        << uart.transmitted_and_pending();
    EXPECT_TRUE(fw->output_calls().empty()) << "the firmware console used after the exit";
}

}  // namespace
