#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "decompressor/guest/sev.h"
#include "efistub/apple.h"
#include "efistub/cmdline.h"
#include "efistub/firmware.h"
#include "efistub/pci_roms.h"
#include "efistub/services.h"
#include "fake_firmware.h"
#include "stub_state.h"

// Every stub test runs once per calling form, against a fresh fake firmware
// and with the stub's globals as the image starts them.
class stub_test : public ::testing::TestWithParam<fakefw::form> {
protected:
    void SetUp() override {
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
    }
    void TearDown() override {
        EXPECT_THAT(fw->misuse(), ::testing::IsEmpty()) << "the stub broke a firmware rule";
        fw.reset();
    }

    bool native() const { return GetParam() == fakefw::form::native; }

    // Runs stub code on the firmware's low stack; it must come back.
    void run(const std::function<void()>& body) {
        const fakefw::outcome o = fw->run(body);
        ASSERT_EQ(o.how, fakefw::outcome::returned) << "ended by " << o.how << " " << o.error;
    }

    // The console output with each CR-LF as LF; an LF without its CR fails.
    std::string console_output() const {
        const std::string raw = fw->console_text();
        std::string text;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
                text += '\n';
                ++i;
                continue;
            }
            if (raw[i] == '\n') ADD_FAILURE() << "LF without CR in console output";
            text += raw[i];
        }
        return text;
    }

    std::unique_ptr<fakefw::firmware> fw;
};

// A memory descriptor of whole pages.
inline efi::efi_memory_desc_t desc(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attribute = 0xf) {
    efi::efi_memory_desc_t d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = bytes / efi::EFI_PAGE_SIZE;
    d.Attribute = attribute;
    return d;
}

inline std::string form_name(const ::testing::TestParamInfo<fakefw::form>& info) {
    return info.param == fakefw::form::native ? "native" : "firmware32";
}

#define STUB_FORMS(suite)                                                                                              \
    INSTANTIATE_TEST_SUITE_P(forms, suite, ::testing::Values(fakefw::form::native, fakefw::form::thunk32), form_name)
