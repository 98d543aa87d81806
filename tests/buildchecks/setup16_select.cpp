// 16-bit code whose selects a CPU newer than the 386 would do with cmov.
#include <stdint.h>

extern "C" uint16_t setup16_largest(const uint16_t* values, uint16_t count) {
    uint16_t best = 0;
    for (uint16_t i = 0; i < count; ++i) best = values[i] > best ? values[i] : best;
    return best;
}

extern "C" int setup16_clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

extern "C" void setup16_entry() {
    static const uint16_t table[] = {3, 9, 4};
    volatile int sink = setup16_clamp(setup16_largest(table, 3), 0, 8);
    (void)sink;
}
