#pragma once
// The fixture of the setup stage's host tests, on the fake PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fake_setup_arch.h"

// Fixture: a fresh fake PC and cleared stage state for every test.
class setup_test : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fake_pc();
        reset_setup_state();
    }
    // Puts text at a linear address and makes it the command line.
    static void set_cmdline(uint32_t address, const std::string& text) {
        std::copy(text.begin(), text.end(), pc().memory.begin() + address);
        pc().memory.at(address + text.size()) = 0;
        setup_params.hdr.cmd_line_ptr = address;
    }
};
