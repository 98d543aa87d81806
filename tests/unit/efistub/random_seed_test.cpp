// The random-seed table in both calling forms: what it is made of, in which
// order, what happens to the "RandomSeed" variable and to a table an
// earlier boot stage installed, and the warnings when nothing can be
// published.
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "efistub/random_seed.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Printed both when the sources yield nothing and when the firmware refuses the finished table, as
// the last test of this fixture shows. Console text is compared whole, so a reworded message or a
// lost newline fails these tests.
constexpr const char* NO_SEED = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
constexpr const char* KEPT = "EFI stub: WARNING: Retaining bootloader-supplied seed only\n";
const std::string RAW = fakefw::guid_text(RNG_ALGORITHM_RAW_GUID);

// Counts up from first and wraps after 0xff, so bytes(32, 0xc0) is 0xc0 to 0xdf, while bytes(600,
// 7) passes through zero. Give each source its own range, so that a mismatch shows which part is
// missing or out of place.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Sources are put straight into the fake firmware, install() then enters the stub through run(),
// and published() reads back what the configuration table points to. Set up all the sources before
// install(), because the stub collects them within that one call.
class random_seed : public stub_test {
protected:
    // A seed table as an earlier boot stage leaves it: pool memory,
    // installed under the seed GUID.
    uint64_t earlier_table(const std::vector<uint8_t>& seed) {
        uint64_t table = 0;
        // The layout is a 32-bit byte count followed by the seed, so a 32-byte seed takes 36
        // bytes. EXPECT is used because ASSERT cannot return from a function that has a result.
        EXPECT_EQ(fw->allocate_pool(EfiACPIReclaimMemory, 4 + seed.size(), &table), EFI_SUCCESS);
        const uint32_t size = static_cast<uint32_t>(seed.size());
        std::memcpy(reinterpret_cast<void*>(table), &size, 4);
        std::memcpy(reinterpret_cast<uint8_t*>(table) + 4, seed.data(), seed.size());
        fw->add_config_table(random_seed_table_guid, table);
        return table;
    }
    // Attribute value 0x7 is non-volatile with boot-service and runtime access. The variable
    // shares its GUID with the configuration table.
    void random_seed_variable(const std::vector<uint8_t>& data) {
        fw->set_variable(u"RandomSeed", random_seed_table_guid, 0x7, data);
    }

    efi_status install() {
        efi_status status = 0;
        run([&] { status = install_random_seed_table(); });
        return status;
    }

    // The seed bytes of the installed table, or nullopt when none is.
    std::optional<std::vector<uint8_t>> published() const {
        // The length comes from the table's own size field, so comparing the result checks count
        // and contents together. No table gives nullopt, which differs from a table with an empty
        // seed.
        const auto table = fw->config_table(random_seed_table_guid);
        if (!table) return std::nullopt;
        const auto* seed = reinterpret_cast<const movra_efi_random_seed*>(*table);
        return std::vector<uint8_t>(seed->bits, seed->bits + seed->size);
    }
    // Matches the start of a block only; an address inside a block gives false.
    bool pool_block_at(uint64_t address) const {
        for (const auto& b : fw->pool_blocks())
            if (b.address == address) return true;
        return false;
    }
};
STUB_FORMS(random_seed);

TEST_P(random_seed, firmware_bytes_then_the_variable_then_an_earlier_table) {
    fw->rng().add(bytes(32, 0x10));
    random_seed_variable(bytes(16, 0x80));
    const uint64_t earlier = earlier_table(bytes(32, 0xc0));
    EXPECT_EQ(install(), EFI_SUCCESS);

    // The expected seed is 32 + 16 + 32 = 80 bytes in a fixed order: firmware, variable, earlier
    // table.
    std::vector<uint8_t> want = bytes(32, 0x10);
    for (auto part : {bytes(16, 0x80), bytes(32, 0xc0)}) want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(published(), want);
    // One request for 32 bytes: once the raw algorithm has delivered, no second one is tried.
    EXPECT_THAT(fw->rng().state.requests, ElementsAre(32u));
    EXPECT_THAT(fw->rng().state.algorithms, ElementsAre(RAW));
    EXPECT_EQ(fw->variable(u"RandomSeed", random_seed_table_guid), std::nullopt) << "variable not deleted";
    // The earlier table is wiped and freed; the new one is ACPI-reclaim pool.
    EXPECT_FALSE(pool_block_at(earlier));
    // Reads the block after it was freed, so the fake must leave freed memory mapped and
    // untouched. Zeros here therefore come from the stub's own wipe.
    const auto* old = reinterpret_cast<const movra_efi_random_seed*>(earlier);
    EXPECT_EQ(std::vector<uint8_t>(old->bits, old->bits + 32), std::vector<uint8_t>(32, 0));
    // ASSERT, because the next line indexes the first block.
    ASSERT_EQ(fw->pool_blocks().size(), 1u);
    EXPECT_EQ(fw->pool_blocks()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(console_output(), "");
}

TEST_P(random_seed, each_source_alone) {
    struct row {
        const char* what;
        bool rng;
        bool raw_unsupported;
        std::vector<uint8_t> variable;
        std::vector<uint8_t> seed;
        std::vector<std::string> algorithms;
    };
    const row rows[] = {
        {"RNG protocol only", true, false, {}, bytes(32, 1), {RAW}},
        {"RNG protocol without the raw algorithm", true, true, {}, bytes(32, 1), {RAW, ""}},
        {"64-byte variable only", false, false, bytes(64, 0x40), bytes(64, 0x40), {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The old fake is destroyed before the globals are reset and before its successor is
        // built. Assigning the new one directly would have both alive for a moment.
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        if (r.rng) fw->rng().add(bytes(32, 1));
        if (r.raw_unsupported) fw->rng().state.raw_unsupported = true;
        if (!r.variable.empty()) random_seed_variable(r.variable);
        EXPECT_EQ(install(), EFI_SUCCESS);
        EXPECT_EQ(published(), r.seed);
        // Refused requests are recorded too, so the row without the raw algorithm lists two
        // entries although one delivered the seed. The variable-only row expects an empty list.
        EXPECT_THAT(fw->rng().state.algorithms, ElementsAreArray(r.algorithms));
        EXPECT_EQ(fw->variable(u"RandomSeed", random_seed_table_guid), std::nullopt);
        EXPECT_EQ(console_output(), "");
    }
}

TEST_P(random_seed, a_variable_that_cannot_be_deleted_is_not_used) {
    fw->rng().add(bytes(32, 1));
    random_seed_variable(bytes(48, 0x90));
    // Armed after the variable was stored, so the failure meets the stub's attempt to delete it.
    // The install still succeeds with the firmware's bytes alone.
    fw->fail(service::SetVariable, 1, EFI_WRITE_PROTECTED);
    EXPECT_EQ(install(), EFI_SUCCESS);
    EXPECT_EQ(published(), bytes(32, 1));
    // The block keeps no copy of the variable behind the counted bytes.
    const auto* seed = reinterpret_cast<const movra_efi_random_seed*>(*fw->config_table(random_seed_table_guid));
    // Offsets 32 to 79 are where the variable's 48 bytes would follow the 32 firmware bytes.
    // published() cannot check them, since it stops at the size field.
    EXPECT_EQ(std::vector<uint8_t>(seed->bits + 32, seed->bits + 80), std::vector<uint8_t>(48, 0));
}

TEST_P(random_seed, an_earlier_table_over_512_bytes_is_replaced_but_not_freed) {
    fw->rng().add(bytes(32, 1));
    // At 600 bytes the earlier seed is above the carry limit, so none of it is appended, and its
    // block is neither wiped nor freed.
    const uint64_t earlier = earlier_table(bytes(600, 7));
    EXPECT_EQ(install(), EFI_SUCCESS);
    EXPECT_EQ(published(), bytes(32, 1));
    EXPECT_TRUE(pool_block_at(earlier));
    EXPECT_EQ(reinterpret_cast<const movra_efi_random_seed*>(earlier)->size, 600u);
}

TEST_P(random_seed, nothing_to_publish) {
    struct row {
        const char* what;
        bool rng;  // present, but GetRNG fails with both algorithms
        bool earlier;
        std::function<void(fakefw::firmware&)> fault;
        const char* printed;
    };
    const auto none = [](fakefw::firmware&) {};
    // These strings must outlive rows, which stores bare pointers into them.
    const std::string no_seed_kept = std::string(NO_SEED) + KEPT;
    const std::string no_memory = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
    const std::string no_memory_kept = no_memory + KEPT;
    // With no fresh source the stub prints nothing, even if an earlier table exists. KEPT appears
    // only after another warning, and only in rows with an earlier table.
    const row rows[] = {
        {"no source at all", false, false, none, ""},
        {"no source, an earlier table", false, true, none, ""},
        {"failing RNG protocol", true, false, none, NO_SEED},
        {"failing RNG protocol, an earlier table", true, true, none, no_seed_kept.c_str()},
        // Too large for the table's u32 size with the other parts: ignored.
        {"oversized variable", false, false,
         [](fakefw::firmware& f) {
             f.set_variable(u"RandomSeed", random_seed_table_guid, 0x7, bytes(16, 1));
             // The largest size that still fits is 0xffffffff less the 4-byte header, the firmware
             // bytes and the largest carried seed; the + 1 is the first value beyond it. Sixteen
             // real bytes back the variable, and just its reported size is raised.
             f.set_variable_size(u"RandomSeed", random_seed_table_guid,
                                 0xffffffffull - 4 - random_seed_firmware_bytes - random_seed_carry_max + 1);
         },
         ""},
        {"no pool", true, false, [](fakefw::firmware& f) { f.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
         no_memory.c_str()},
        {"no pool, an earlier table", true, true,
         [](fakefw::firmware& f) { f.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, no_memory_kept.c_str()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        if (r.rng) {
            fw->rng().add({});  // every GetRNG fails
            fw->rng().state.raw_unsupported = true;
        }
        const uint64_t earlier = r.earlier ? earlier_table(bytes(32, 0x55)) : 0;
        // Runs after earlier_table(), which allocates from the pool itself. Armed sooner, the
        // AllocatePool failure would hit the helper and not the stub.
        r.fault(*fw);
        EXPECT_NE(install(), EFI_SUCCESS);
        EXPECT_EQ(console_output(), r.printed);
        // Once the block is allocated, both algorithms are asked for.
        const bool allocated = r.rng && std::string(r.printed).find("allocate") == std::string::npos;
        // The expected text decides: the out-of-memory message is the one that contains
        // "allocate", so those rows skip this check, as do rows without the RNG protocol.
        if (allocated) {
            EXPECT_THAT(fw->rng().state.algorithms, ElementsAre(RAW, ""));
        }
        // Nothing half-built stays; an earlier table stays in force unchanged.
        if (r.earlier) {
            EXPECT_EQ(fw->config_table(random_seed_table_guid), earlier);
            EXPECT_EQ(published(), bytes(32, 0x55));
            // The one remaining block is the earlier table's own; a second would be a new block
            // left behind.
            ASSERT_EQ(fw->pool_blocks().size(), 1u);
        } else {
            EXPECT_EQ(fw->config_table(random_seed_table_guid), std::nullopt);
            EXPECT_THAT(fw->pool_blocks(), IsEmpty());
        }
    }
}

TEST_P(random_seed, a_table_the_firmware_refuses_is_wiped_and_freed) {
    fw->rng().add(bytes(32, 0x21));
    const uint64_t earlier = earlier_table(bytes(8, 0x33));
    // The seed is complete by now and just its installation fails. The stub must therefore leave
    // the earlier table intact until the new one is accepted, or this boot would lose both.
    fw->fail(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_output(), std::string(NO_SEED) + KEPT);
    EXPECT_EQ(fw->config_table(random_seed_table_guid), earlier);
    EXPECT_EQ(published(), bytes(8, 0x33));
    ASSERT_EQ(fw->pool_blocks().size(), 1u) << "the refused block stayed allocated";
    // The refused block is the page below the earlier table's (the fake
    // firmware hands out memory from the top down); its bytes are gone.
    const auto* refused = reinterpret_cast<const uint8_t*>(earlier - EFI_PAGE_SIZE);
    // The refused block holds 4 bytes of size, 32 from the firmware and 8 carried over, 44 in all.
    EXPECT_EQ(std::vector<uint8_t>(refused, refused + 44), std::vector<uint8_t>(44, 0));
}

}  // namespace
