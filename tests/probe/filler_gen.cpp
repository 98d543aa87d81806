// Host tool: writes the probe's filler (filler.h) to a file for .incbin.
#include <cstdio>

#include "filler.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: probe_filler_gen OUTPUT\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    probe::filler_stream s;
    uint8_t bytes[8];
    for (uint64_t off = 0; off < probe::filler_size; off += 8) {
        probe::filler_word_bytes(s.next(), bytes);
        std::fwrite(bytes, 1, 8, f);
    }
    if (std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
