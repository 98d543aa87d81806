// mkpayload: packs a stripped kernel proper and its relocation table.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "payload.h"

namespace {

const char usage[] = "usage: mkpayload STRIPPED.elf TABLE.bin PAYLOAD.out CONSTANTS.h\n"
                     "\n"
                     "STRIPPED.elf  the kernel proper with symbols and relocation sections\n"
                     "              removed (objcopy --strip-all), section headers kept\n"
                     "TABLE.bin     its relocation table, as written by relocs\n"
                     "PAYLOAD.out   written: LZ4 legacy frame (magic 0x184C2102, then per 8 MiB\n"
                     "              of STRIPPED.elf + TABLE.bin one {u32 size, LZ4 block}),\n"
                     "              followed by the u32 decoded length; little-endian\n"
                     "CONSTANTS.h   written: the payload_constants record as #defines\n"
                     "              (PAYLOAD_KERNEL_FOOTPRINT, PAYLOAD_KERNEL_TEXT_SIZE,\n"
                     "              PAYLOAD_INPUT_LEN, PAYLOAD_OUTPUT_LEN, PAYLOAD_RELOCATION_EXTENT)\n"
                     "              and, for C++, boot::payload_constants and\n"
                     "              boot::kernel_relocation_extent\n"
                     "\n"
                     "The kernel must be linked at virtual 0xffffffff81000000, physical 0x1000000,\n"
                     "with 2 MiB-aligned PT_LOAD segments that move down when placed.\n"
                     "Exit status: 0 on success, 1 on error, 2 on bad usage.\n";

// Closes before testing the stream so that an error while flushing buffered text is reported too.
// A failed open also ends up as false, because the stream stays in its failed state.
bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 5) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Returns the exit status as well as printing, so each error path can be a single return
    // statement.
    auto fail = [](const std::string& msg) {
        std::fprintf(stderr, "mkpayload: %s\n", msg.c_str());
        return 1;
    };
    std::string error;
    auto elf = buildtools::read_elf_file(argv[1], error);
    if (!elf) return fail(error);
    auto table = buildtools::read_file(argv[2], error);
    if (!table) return fail(error);
    // The table must hold at least three whole 32-bit words: 12 or 16 bytes pass, 8 or 14 do not.
    if (table->size() < 12 || table->size() % 4 != 0) return fail(std::string(argv[2]) + ": not a relocation table");
    // Copied rather than moved, because compute_payload_constants still needs the parsed file with
    // its bytes.
    std::vector<uint8_t> data = elf->bytes;
    data.insert(data.end(), table->begin(), table->end());
    auto frame = buildtools::make_lz4_legacy_frame(data);
    if (!frame) return fail("LZ4 compression failed");
    // The first length is the finished frame, trailing length word included; the second is the
    // kernel plus table before compression. This runs before either output is opened, so a
    // rejected kernel leaves existing output files untouched.
    auto values = buildtools::compute_payload_constants(*elf, frame->size(), data.size(), error);
    if (!values) return fail(std::string(argv[1]) + ": " + error);
    if (!buildtools::write_file(argv[3], *frame, error)) return fail(error);
    // Only the file name of the kernel is passed on, which keeps the generated text independent of
    // the build directory.
    if (!write_text(argv[4],
                    buildtools::payload_constants_header(*values, std::filesystem::path(argv[1]).filename().string())))
        return fail(std::string(argv[4]) + ": write failed");
    return 0;
}
