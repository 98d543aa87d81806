// mkimage: builds kernel-image from its two linked parts.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "image_builder.h"

namespace {

const char usage[] = "usage: mkimage REALMODE.bin REALMODE.syms PMODE.bin PMODE.syms CONSTANTS.h OUTPUT\n"
                     "\n"
                     "REALMODE.bin  flat binary of the real-mode link (headers, setup stage)\n"
                     "PMODE.bin     flat binary of the protected-mode link\n"
                     "*.syms        `nm -P` output of the corresponding ELF\n"
                     "CONSTANTS.h   the generated payload constants (PAYLOAD_INPUT_LEN,\n"
                     "              PAYLOAD_OUTPUT_LEN, PAYLOAD_KERNEL_FOOTPRINT)\n"
                     "OUTPUT        written: the image, header and PE fields filled, CRC word last\n"
                     "Exit status: 0 on success, 1 on error, 2 on bad usage.\n";

// The result is the state of in, which a failed open sets to false. An empty file marks only s as
// failed, so it counts as read and gives an empty string.
bool read_all(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    // The program name and six paths.
    if (argc != 7) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Returns the error status, so a caller can report and leave with one return.
    auto fail = [](const std::string& msg) {
        std::fprintf(stderr, "mkimage: %s\n", msg.c_str());
        return 1;
    };
    std::string text[5];
    // text follows the argument order: 0 and 2 are the binaries, 1 and 3 their symbol lists, 4 the
    // constants.
    for (int i = 0; i < 5; ++i)
        if (!read_all(argv[1 + i], text[i])) return fail(std::string(argv[1 + i]) + ": cannot read");
    mkimage::image_parts parts;
    parts.realmode.assign(text[0].begin(), text[0].end());
    parts.pmode.assign(text[2].begin(), text[2].end());
    std::string error;
    if (!mkimage::parse_nm_output(text[1], parts.realmode_symbols, error) ||
        !mkimage::parse_nm_output(text[3], parts.pmode_symbols, error))
        return fail(error);
    const auto defines = mkimage::parse_defines(text[4]);
    // Each name is paired with the field it fills. A constant whose value is not a plain number
    // was dropped by parse_defines and is reported here as absent.
    for (auto [name, field] : {std::pair{"PAYLOAD_INPUT_LEN", &parts.payload_input_len},
                               std::pair{"PAYLOAD_OUTPUT_LEN", &parts.payload_output_len},
                               std::pair{"PAYLOAD_KERNEL_FOOTPRINT", &parts.kernel_footprint}}) {
        auto it = defines.find(name);
        if (it == defines.end()) return fail(std::string(argv[5]) + ": no " + name);
        *field = it->second;
    }
    auto image = mkimage::build_image(parts, error);
    if (!image) return fail(error);
    // The output is opened, and so truncated, only after the image is complete; inputs that are
    // refused leave an existing file as it was.
    std::ofstream out(argv[6], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
    // Closing before the test flushes the buffered bytes, so a failure at that stage also shows in
    // the stream state.
    out.close();
    if (!out) return fail(std::string(argv[6]) + ": write failed");
    return 0;
}
