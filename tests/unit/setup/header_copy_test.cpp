// The header copy and the old command-line protocol.
#include "setup_test.h"

namespace {

class header_copy : public setup_test {};

TEST_F(header_copy, old_command_line_protocol) {
    // With DS 0x1000, offset 0x100 lies below the move size 0x8000 and gives 0x10000 + 0x100.
    // Offset 0x9000 lies above it and gives 0x90000 + 0x9000. A non-zero pointer from the loader
    // overrides both.
    struct {
        const char* name;
        uint32_t cmd_line_ptr;   // the loader's
        uint16_t magic, offset;  // at segment offsets 0x20 and 0x22
        uint32_t want;
    } cases[] = {
        {"offset below setup_move_size: in this segment", 0, 0xa33f, 0x100, 0x10100},
        {"offset at or above setup_move_size: segment 0x9000", 0, 0xa33f, 0x9000, 0x99000},
        {"loader's pointer wins", 0x20000, 0xa33f, 0x100, 0x20000},
        {"no magic: no command line", 0, 0xa33e, 0x100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const uint32_t seg = uint32_t(pc().ds) << 4;
        // The magic and offset are stored low byte first, where the old protocol leaves them in
        // the segment.
        pc().memory[seg + 0x20] = uint8_t(c.magic), pc().memory[seg + 0x21] = uint8_t(c.magic >> 8);
        pc().memory[seg + 0x22] = uint8_t(c.offset), pc().memory[seg + 0x23] = uint8_t(c.offset >> 8);
        boot::setup_header loaded{};
        loaded.setup_move_size = 0x8000;
        loaded.cmd_line_ptr = c.cmd_line_ptr;
        // Not part of the command-line logic: checking it afterwards shows that the header itself
        // was copied, also in the row without a command line.
        loaded.code32_start = 0x100000;
        copy_loaded_header(loaded);
        EXPECT_EQ(setup_params.hdr.cmd_line_ptr, c.want);
        EXPECT_EQ(setup_params.hdr.code32_start, 0x100000u);
    }
}

}  // namespace
