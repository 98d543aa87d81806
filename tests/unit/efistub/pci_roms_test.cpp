// PCI option ROMs in setup_data records of type 3, in both calling forms:
// the record's fields and image, which devices get one, the order after a
// loader's records, and every failure path with what it prints and frees.
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "chain_shapes.h"
#include "efistub/pci_roms.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;
using device = fakefw::pci_io_unit::rom_device;

// Gives a fake firmware PCI devices with option ROMs, runs the stub's step that copies those ROMs,
// and checks the setup_data chain that hangs off boot_params afterwards. The tests describe
// devices with make(), register them, call setup_pci_option_roms() through run(), collect the
// records with chain() and compare each with its device. Records are expected in the order of the
// device handles, which need not be the order of registration, so tests with two ROMs compare the
// handle values first. The pool is inspected at the end, because only the records themselves may
// stay allocated.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<boot::setup_data*> chain(const boot::boot_params* bp) {
    std::vector<boot::setup_data*> records;
    // The walk stops after 64 records, so a chain that loops by mistake gives a wrong count and a
    // failed test instead of a hang.
    for (uint64_t next = bp->hdr.setup_data; next != 0 && records.size() < 64;) {
        auto* r = reinterpret_cast<boot::setup_data*>(static_cast<uintptr_t>(next));
        records.push_back(r);
        next = r->next;
    }
    return records;
}

device make(uint16_t vendor, uint16_t devid, uint64_t segment, uint64_t bus, uint64_t dev, uint64_t function,
            std::vector<uint8_t> rom) {
    // Members not set here keep their defaults. Tests that need a missing image or a RomSize that
    // differs from the image change the returned device.
    device d;
    d.vendor = vendor;
    d.devid = devid;
    d.segment = segment;
    d.bus = bus;
    d.device = dev;
    d.function = function;
    d.rom = std::move(rom);
    return d;
}

class pci_roms : public stub_test {
protected:
    boot::boot_params* params() {
        auto* bp = static_cast<boot::boot_params*>(fw->alloc_data(sizeof(boot::boot_params)));
        // A zero setup_data is an empty chain, so a test starts with no loader records unless it
        // links one in.
        std::memset(bp, 0, sizeof(*bp));
        return bp;
    }

    // Checks that record is d's ROM record.
    static void expect_rom(const boot::setup_data* record, const device& d, const std::string& what) {
        // A failed ASSERT leaves only this function; the calling test goes on with its next check.
        ASSERT_NE(record, nullptr) << what;
        const auto* rom = reinterpret_cast<const boot::pci_setup_rom*>(record);
        EXPECT_EQ(rom->header.type, boot::SETUP_PCI) << what;
        // The length counts the image and 0x30 bytes more, so the 0x1234-byte ROM used below gives
        // 0x1264.
        EXPECT_EQ(rom->header.len, d.rom.size() + 0x30) << what;
        EXPECT_EQ(rom->vendor, d.vendor) << what;
        EXPECT_EQ(rom->devid, d.devid) << what;
        // AllocatePool doesn't clear memory, so the padding is zero only if the stub writes it.
        EXPECT_EQ(std::vector<uint8_t>(rom->_pad, rom->_pad + 4), std::vector<uint8_t>(4, 0)) << what;
        EXPECT_EQ(rom->pcilen, d.rom.size()) << what;
        EXPECT_EQ(rom->segment, d.segment) << what;
        EXPECT_EQ(rom->bus, d.bus) << what;
        EXPECT_EQ(rom->device, d.device) << what;
        EXPECT_EQ(rom->function, d.function) << what;
        // The image begins directly behind the structure, with no offset stored anywhere.
        const auto* data = reinterpret_cast<const uint8_t*>(rom + 1);
        EXPECT_TRUE(std::equal(d.rom.begin(), d.rom.end(), data)) << what << ": ROM image differs";
    }
};

TEST_P(pci_roms, records_follow_the_loaders_in_handle_order) {
    boot::boot_params* bp = params();
    auto* loader_record = static_cast<boot::setup_data*>(fw->alloc_data(sizeof(boot::setup_data)));
    *loader_record = {0, boot::SETUP_CC_BLOB, 0};
    // With a loader record already in place, the stub must append to the chain and not replace its
    // head.
    bp->hdr.setup_data = reinterpret_cast<uintptr_t>(loader_record);

    const device first = make(0x8086, 0x100e, 0, 0, 3, 0, pattern(0x1234, 1));
    // This device and the next three must be passed over without a record or a message: no image,
    // size zero, one byte over the limit, and no ROM at all.
    device no_image = make(0x1af4, 0x1000, 0, 0, 4, 0, pattern(16, 2));
    no_image.null_image = true;
    device size_zero = make(0x1af4, 0x1001, 0, 0, 5, 0, pattern(16, 3));
    size_zero.rom_size = 0;
    device too_large = make(0x1af4, 0x1002, 0, 0, 6, 0, pattern(16, 4));
    too_large.rom_size = PCI_ROM_SIZE_MAX + 1;
    const device empty = make(0x1af4, 0x1003, 0, 0, 7, 0, {});  // RomSize 0, RomImage null
    // An odd image size and a location with no zero in it, using the highest device and function
    // numbers PCI has, so that swapped or truncated fields show up.
    const device second = make(0x10ec, 0x8139, 1, 2, 0x1f, 7, pattern(3, 5));
    // LocateHandle lists the handles in the order of their values.
    const uint64_t first_handle = fw->pci_io().add_rom_device(first);
    for (const device& d : {no_image, size_zero, too_large, empty}) (void)fw->pci_io().add_rom_device(d);
    // The handle values aren't assumed to grow with registration; the comparison decides which of
    // the two ROMs is expected first.
    const bool ascending = fw->pci_io().add_rom_device(second) > first_handle;

    run([&] { setup_pci_option_roms(bp); });

    const std::vector<boot::setup_data*> records = chain(bp);
    // The loader's record and two ROMs; the four devices in between add nothing.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], loader_record);
    expect_rom(records[1], ascending ? first : second, "first handle");
    expect_rom(records[2], ascending ? second : first, "last handle");
    EXPECT_EQ(records[2]->next, 0u);
    EXPECT_EQ(console_output(), "");
    // The handle buffer is freed; the two records stay, as loader data.
    EXPECT_EQ(fw->pool_blocks().size(), 2u);
    for (fake::efi_type type : fw->pool_types()) EXPECT_EQ(type, EfiLoaderData);
}

TEST_P(pci_roms, records_follow_a_looping_chain_where_it_closes) {
    // Declared first so that it covers all the shapes: a walk that follows a loop without noticing
    // would not return.
    const chains::hang_guard guard;
    const device d = make(0x8086, 0x100e, 0, 0, 3, 0, pattern(0x40, 1));
    (void)fw->pci_io().add_rom_device(d);
    for (const chains::shape& s : chains::shapes()) {
        // Each shape gets its own boot_params and chain, while the one device stays registered, so
        // each run has a single ROM to append.
        boot::boot_params* bp = params();
        const auto placed = chains::place(s, bp, [&](size_t n) { return fw->alloc_data(n); });
        run([&] { setup_pci_option_roms(bp); });
        chains::expect_appended(s, bp, placed, boot::SETUP_PCI);
    }
}

TEST_P(pci_roms, an_image_of_the_largest_size_is_taken) {
    fw.reset();
    // 9000 pages of 4 KiB are about 35 MiB, enough for two copies of a 16 MiB image.
    fw = std::make_unique<fakefw::firmware>(GetParam(), 9000);
    boot::boot_params* bp = params();
    // Together with the device of PCI_ROM_SIZE_MAX + 1 bytes above, this pins the limit as
    // inclusive.
    const device big = make(0x1234, 0x5678, 0, 0, 1, 0, pattern(PCI_ROM_SIZE_MAX, 9));
    (void)fw->pci_io().add_rom_device(big);

    run([&] { setup_pci_option_roms(bp); });

    const std::vector<boot::setup_data*> records = chain(bp);
    ASSERT_EQ(records.size(), 1u);
    expect_rom(records[0], big, "16 MiB ROM");
}

// Two devices with ROMs; one fault at a time.
TEST_P(pci_roms, failures_skip_the_device_or_end_the_step) {
    struct row {
        const char* what;
        service s;
        // Calls are counted from the start of the row. LocateHandle 1 asks for the buffer size and
        // 2 fills it; AllocatePool 1 is the handle buffer and 2 the first record; PciRead 1 and 2
        // read vendor and device id of the first ROM.
        unsigned nth;
        const char* printed;
        bool first_kept;
        bool second_kept;
    };
    const row rows[] = {
        {"no PCI I/O handles", service::LocateHandle, 1, "", false, false},
        {"handle buffer allocation", service::AllocatePool, 1, "ERROR: Failed to allocate memory for 'pci_handle'\n",
         false, false},
        {"second LocateHandle", service::LocateHandle, 2, "", false, false},
        {"HandleProtocol of the first", service::HandleProtocol, 1, "", false, true},
        {"record allocation of the first", service::AllocatePool, 2, "ERROR: Failed to allocate memory for 'rom'\n",
         false, true},
        {"vendor read of the first", service::PciRead, 1, "ERROR: Failed to read rom->vendor\n", false, true},
        {"device read of the first", service::PciRead, 2, "ERROR: Failed to read rom->devid\n", false, true},
        {"GetLocation of the first", service::PciGetLocation, 1, "", false, true},
        {"GetLocation of the second", service::PciGetLocation, 2, "", true, false},
    };
    for (const row& r : rows) {
        // Rebuilding the whole fixture resets the call counts, the console and the pool, on which
        // nth and the checks below depend.
        TearDown();
        SetUp();
        boot::boot_params* bp = params();
        // first and second in the order LocateHandle lists them.
        device first = make(0x8086, 0x100e, 0, 0, 3, 0, pattern(100, 1));
        device second = make(0x8086, 0x10d3, 0, 0, 4, 1, pattern(200, 2));
        // The compiler may evaluate the two registrations in either order. The comparison is still
        // right, because each handle stays with its own device.
        if (fw->pci_io().add_rom_device(first) > fw->pci_io().add_rom_device(second)) std::swap(first, second);
        // EFI_NOT_FOUND is how LocateHandle says that there are no such handles, which isn't an
        // error; the other rows use a real failure.
        fw->fail(r.s, r.nth, r.s == service::LocateHandle && r.nth == 1 ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES);

        run([&] { setup_pci_option_roms(bp); });

        // The devices expected to have a record, in chain order. A fault in one device must not
        // cost the other its record.
        std::vector<const device*> kept;
        if (r.first_kept) kept.push_back(&first);
        if (r.second_kept) kept.push_back(&second);
        const std::vector<boot::setup_data*> records = chain(bp);
        ASSERT_EQ(records.size(), kept.size()) << r.what;
        for (size_t i = 0; i < kept.size(); ++i) expect_rom(records[i], *kept[i], r.what);
        EXPECT_EQ(console_output(), *r.printed == 0 ? "" : std::string("EFI stub: ") + r.printed) << r.what;
        // One block for each record kept. The handle buffer, and a record begun for a device that
        // then failed, must have been freed.
        EXPECT_EQ(fw->pool_blocks().size(), kept.size()) << r.what << ": pool left allocated";
    }
}

STUB_FORMS(pci_roms);

}  // namespace
