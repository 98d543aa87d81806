#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "efistub/cmdline.h"
#include "efistub/firmware.h"
#include "efistub/later_steps.h"
#include "efistub/services.h"
#include "fake_firmware.h"

// Every stub test runs once per calling form, against a fresh fake firmware
// and with the stub's globals as the image starts them.
class stub_test : public ::testing::TestWithParam<fakefw::form> {
protected:
    void SetUp() override {
        reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
    }
    // The stub's globals as the image starts them.
    static void reset_stub_globals() {
        efi::stub_log_level = efi::stub_log_default;
        efi::stub_opt_nokaslr = 0;
        efi::stub_opt_noinitrd = 0;
        efi::stub_opt_no5lvl = 0;
        efi::stub_opt_mem_encrypt = 0;
        efi::stub_opt_nochunk = 0;
        efi::stub_opt_nosoftreserve = 0;
        efi::stub_opt_disable_early_pci_dma = 0;
        efi::load_option_descriptor_warned = 0;
        efi::optional_data_warned = 0;
        efi::later_steps_seen = {};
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

inline std::string form_name(const ::testing::TestParamInfo<fakefw::form>& info) {
    return info.param == fakefw::form::native ? "native" : "firmware32";
}

#define STUB_FORMS(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(forms, suite,                                                 \
                             ::testing::Values(fakefw::form::native, fakefw::form::thunk32), \
                             form_name)
