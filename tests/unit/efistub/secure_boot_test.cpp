// The Secure Boot state from the firmware's variables, in both calling
// forms: the decision table, the one error it reports, and the cache.
#include <optional>
#include <vector>

#include "boot/boot_params.h"
#include "efistub/secure_boot.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;

// Each test stores variables in the fake firmware and asks for the state through run(). The answer
// is cached in the stub's globals, so a fresh decision needs reset_stub_globals() first.
class secure_boot : public stub_test {};
STUB_FORMS(secure_boot);

constexpr uint32_t BS_RT = 0x6;     // boot-service and runtime access, volatile
constexpr uint32_t NV_BS_RT = 0x7;  // the same, non-volatile

struct variable {
    std::vector<uint8_t> data;
    uint32_t attributes = BS_RT;
};

TEST_P(secure_boot, decision_table) {
    struct row {
        const char* what;
        // An empty optional means the variable does not exist, which differs from one that holds a
        // zero byte.
        std::optional<variable> secure_boot, setup_mode, moksb;
        efi_status secure_boot_fault;  // 0: the read goes through
        uint32_t state;
        const char* printed;
    };
    const char* enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
    const char* unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
    // The first matching rule wins. A missing SecureBoot gives 2, a failed or oversized read gives
    // 1, and a value of 0 gives 2. With SecureBoot at 1, SetupMode at 1 gives 2, and so does a
    // one-byte shim switch of 1 without the non-volatile bit. Everything else here ends at 3, so a
    // doubtful shim switch never turns enforcement off.
    const row rows[] = {
        {"no SecureBoot variable", {}, variable{{0}}, {}, 0, 2, ""},
        {"SecureBoot unreadable", variable{{1}}, {}, {}, EFI_DEVICE_ERROR, 1, unknown},
        {"SecureBoot larger than a byte", variable{{1, 0}}, {}, {}, 0, 1, unknown},
        {"SecureBoot 0", variable{{0}}, variable{{0}}, {}, 0, 2, ""},
        {"setup mode", variable{{1}}, variable{{1}}, {}, 0, 2, ""},
        {"user mode, no shim", variable{{1}}, variable{{0}}, {}, 0, 3, enabled},
        {"no SetupMode, no shim", variable{{1}}, {}, {}, 0, 3, enabled},
        {"shim validation off", variable{{1}}, variable{{0}}, variable{{1}, BS_RT}, 0, 2, ""},
        {"shim switch non-volatile", variable{{1}}, variable{{0}}, variable{{1}, NV_BS_RT}, 0, 3, enabled},
        {"shim switch of two bytes", variable{{1}}, variable{{0}}, variable{{1, 0}, BS_RT}, 0, 3, enabled},
        {"shim validation on", variable{{1}}, variable{{0}}, variable{{0}, BS_RT}, 0, 3, enabled},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        // Without this reset each later row would get the first row's cached answer.
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        if (r.secure_boot)
            fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, r.secure_boot->attributes, r.secure_boot->data);
        if (r.setup_mode)
            fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, r.setup_mode->attributes, r.setup_mode->data);
        if (r.moksb) fw->set_variable(u"MokSBStateRT", SHIM_LOCK_GUID, r.moksb->attributes, r.moksb->data);
        // The fault hits the first GetVariable call, so the row also requires that SecureBoot is
        // read before the other variables.
        if (r.secure_boot_fault != 0) fw->fail(service::GetVariable, 1, r.secure_boot_fault);
        // No row expects 0, so a query that never ran cannot pass.
        uint32_t state = 0;
        run([&] { state = query_secure_boot_state(); });
        EXPECT_EQ(state, r.state);
        EXPECT_EQ(console_output(), r.printed);
    }
}

TEST_P(secure_boot, the_state_is_decided_once) {
    // An error first: the second query neither reads nor prints again.
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {1});
    // Just one read fails. A second read would find SecureBoot at 1 and change the answer, so an
    // unchanged result means the error itself was cached.
    fw->fail(service::GetVariable, 1, EFI_DEVICE_ERROR);
    uint32_t first = 0, second = 0;
    run([&] {
        first = query_secure_boot_state();
        second = query_secure_boot_state();
    });
    EXPECT_EQ(first, boot::efi_secureboot_mode_unknown);
    EXPECT_EQ(second, boot::efi_secureboot_mode_unknown);
    // One call for two queries also shows that SetupMode and the shim switch are not read after
    // the error.
    EXPECT_EQ(fw->calls(service::GetVariable), 1u);
    EXPECT_EQ(console_output(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n");

    // A decision is kept even when the variables change afterwards.
    fakefw::reset_stub_globals();
    fw->clear_console();
    // SecureBoot is still 1 from the first half, so SetupMode at 0 and no shim switch make the new
    // decision "enabled".
    fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {0});
    run([&] {
        first = query_secure_boot_state();
        // An uncached second query would now report 2, as in the table's "SecureBoot 0" row.
        fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, BS_RT, {0});
        second = query_secure_boot_state();
    });
    EXPECT_EQ(first, boot::efi_secureboot_mode_enabled);
    EXPECT_EQ(second, boot::efi_secureboot_mode_enabled);
    EXPECT_EQ(console_output(), "EFI stub: UEFI Secure Boot is enabled.\n");
}

}  // namespace
