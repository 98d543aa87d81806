// The initial RAM disk: the LoadFile2 provider, the "initrd=" files of the
// load options, the published table and every failure's clean-up, in both
// calling forms.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "efistub/initrd.h"
#include "efistub/measure.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Fills n bytes so that a wrong offset shows up in a comparison. The i * 7 part alone repeats
// every 256 bytes; adding i >> 9 shifts the values by one every 512 bytes. With seed 1, byte 0 is
// 1 and byte 512 is 2, since 512 * 7 is a multiple of 256.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

const std::string LOADED_FROM_PROVIDER = "EFI stub: Loaded initrd from MOVRA_EFI_INITRD_MEDIA_GUID device path\n";
const std::string LOADED_FROM_FILES = "EFI stub: Loaded initrd from command line option\n";
// Builds the final console line expected of a load that returns s. The longest text, with 16 hex
// digits, takes 59 characters and the NUL, so the 80-byte buffer does not cut it.
std::string failed(efi_status s) {
    char text[80];
    std::snprintf(text, sizeof(text), "EFI stub: ERROR: Failed to load initrd: 0x%llx\n",
                  static_cast<unsigned long long>(s));
    return text;
}

class initrd : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        image_handle = fw->new_handle();
        device = fw->new_handle();
    }

    // The image's load options; its device holds `files`.
    void image(const std::u16string& options, std::map<std::u16string, std::vector<uint8_t>> files) {
        // The options size is in bytes and counts no terminator: "initrd=a" is 8 units, so 16
        // bytes are passed. The scanner has to stop at this size.
        loaded_image = fw->add_loaded_image(image_handle, options.data(), static_cast<uint32_t>(options.size() * 2));
        fw->set_device_handle(loaded_image, device);
        fw->file_system().add(device, std::move(files));
    }

    struct result {
        // Starts as a value other than EFI_SUCCESS, which is 0, so a call that never ran cannot
        // pass for a success. The null record likewise lets a test see that no record was
        // returned.
        efi_status status = 1;
        const movra_efi_initrd* record = nullptr;
    };
    // Runs the load through the fixture's run() with the current loaded_image. The defaults put
    // the soft limit at 2 GiB and leave the hard limit open, so a test can tell from a page
    // request which of the two was applied.
    result load(uint64_t soft = 0x7fffffff, uint64_t hard = ~0ull) {
        result r;
        run([&] { r.status = load_initial_ramdisk(loaded_image, soft, hard, &r.record); });
        return r;
    }
    // The published record, checked against what was returned.
    const movra_efi_initrd* table(const result& r) const {
        // Looks the table up in the firmware itself, so null means that nothing was published,
        // whatever the load returned. The address check uses EXPECT because ASSERT cannot be used
        // in a function that returns a value.
        const std::optional<uint64_t> t = fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID);
        if (!t) return nullptr;
        EXPECT_EQ(reinterpret_cast<uint64_t>(r.record), *t);
        return reinterpret_cast<const movra_efi_initrd*>(*t);
    }
    // Copies the initrd straight out of the address in the record, so it must be called while the
    // firmware object that owns the pages is alive. A record with base 0 and size 0 gives an empty
    // vector.
    static std::vector<uint8_t> contents(const movra_efi_initrd* t) {
        const auto* p = reinterpret_cast<const uint8_t*>(t->base);
        return {p, p + t->size};
    }
    // Pages of EfiLoaderData still allocated (the initrd's kind).
    unsigned loader_data_pages() const {
        unsigned n = 0;
        // Each block adds 1 whatever its length, so a two-page buffer counts as 1. The tests
        // therefore compare with 0 for nothing kept and with 1 for a single surviving buffer.
        for (const auto& b : fw->page_blocks()) n += b.type == EfiLoaderData ? 1 : 0;
        return n;
    }
    // The highest address every allocation the firmware can give (32-bit: 4 GiB).
    uint64_t ceiling(uint64_t limit) const { return native() ? limit : std::min<uint64_t>(limit, 0xffffffff); }

    uint64_t image_handle = 0;
    uint64_t device = 0;
    // Passed to the load as it stands. 0 stands for a start without a loaded image, which leaves
    // the provider as the one source of an initrd.
    uint64_t loaded_image = 0;
};
STUB_FORMS(initrd);

TEST_P(initrd, provider_initrd_is_loaded_published_and_measured) {
    struct row {
        const char* what;
        size_t bytes;
        bool tpm;
        std::string printed;
    };
    const row rows[] = {
        {"with a TPM", 5000, true, LOADED_FROM_PROVIDER + "EFI stub: Measured initrd data into PCR 9\n"},
        {"without a TPM", 5000, false, LOADED_FROM_PROVIDER},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The old firmware is destroyed before the next is built. Assignment alone would construct
        // the new one while the old one was still alive.
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        const std::vector<uint8_t> data = pattern(r.bytes, 1);
        fw->load_file2().add_initrd_provider(data);
        if (r.tpm) fw->tcg2().add_tcg2();
        // Without a loaded image there are no options to scan, so what is published below can come
        // from the provider alone.
        loaded_image = 0;
        const result res = load();
        ASSERT_EQ(res.status, EFI_SUCCESS);
        const movra_efi_initrd* t = table(res);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size, r.bytes);
        EXPECT_EQ(contents(t), data);
        EXPECT_EQ(console_output(), r.printed);
        // Probe without a buffer, then the load; both with the path that the
        // vendor node leaves (the end node) and BootPolicy FALSE.
        const uint64_t end_node = reinterpret_cast<uintptr_t>(&initrd_media_device_path.end);
        ASSERT_EQ(fw->load_file2().state.calls.size(), 2u);
        for (const auto& c : fw->load_file2().state.calls) {
            EXPECT_EQ(c.file_path, end_node);
            EXPECT_FALSE(c.boot_policy);
        }
        // The first call passes neither buffer nor size and learns how much is needed; the second
        // loads right into the pages that are published, with no copy in between.
        EXPECT_EQ(fw->load_file2().state.calls[0].buffer, 0u);
        EXPECT_EQ(fw->load_file2().state.calls[0].size, 0u);
        EXPECT_EQ(fw->load_file2().state.calls[1].buffer, t->base);
        // load() also passed a soft limit of 0x7fffffff, but the provider's pages are requested
        // with the hard limit. In the 32-bit form that is capped at 0xffffffff.
        EXPECT_EQ(fw->page_requests().back().max_address, ceiling(~0ull)) << "below the hard limit";
        ASSERT_EQ(fw->tcg2().state.measurements.size(), r.tpm ? 1u : 0u);
        if (r.tpm) {
            EXPECT_EQ(fw->tcg2().state.measurements[0].data, t->base);
            EXPECT_EQ(fw->tcg2().state.measurements[0].size, r.bytes);
            uint32_t id;
            // Offset 18 in the event is not a multiple of 4, so the value is copied out with
            // memcpy instead of being read through a uint32_t pointer.
            std::memcpy(&id, fw->tcg2().state.measurements[0].event.data() + 18, 4);
            EXPECT_EQ(id, 0x8F3B22ECu);
        }
    }
}

// An empty initrd from a provider still counts as found: it gets a record with base 0 and size 0.
// Empty files named by the options are treated differently and leave no table at all, as the last
// test shows.
TEST_P(initrd, empty_provider_initrd_is_published_without_pages_or_measurement) {
    fw->load_file2().add_initrd_provider({});
    fw->tcg2().add_tcg2();
    // A provider that is present wins over the image's files.
    image(u"initrd=a", {{u"a", {1}}});
    const result res = load();
    ASSERT_EQ(res.status, EFI_SUCCESS);
    const movra_efi_initrd* t = table(res);
    ASSERT_NE(t, nullptr) << "no table for an empty initrd";
    EXPECT_EQ(t->base, 0u);
    EXPECT_EQ(t->size, 0u);
    EXPECT_EQ(console_output(), LOADED_FROM_PROVIDER);
    // Only the probe: no request for 0 pages, no load into nothing.
    EXPECT_EQ(fw->calls(service::AllocatePages), 0u);
    EXPECT_EQ(fw->load_file2().state.calls.size(), 1u);
    EXPECT_EQ(fw->calls(service::FileOpen), 0u);
    EXPECT_THAT(fw->tcg2().state.measurements, IsEmpty());
}

// The load may report fewer bytes than the probe: the initrd is what it
// reports (0: none, its pages given back); more than the pages hold fails.
TEST_P(initrd, provider_load_reporting_another_size) {
    struct row {
        const char* what;
        // Added to the true size of 5000 in what the load reports: -1000 gives 4000, -5000 gives
        // 0, and 4096 gives 9096, which is more than the 8192 bytes of the two pages allocated
        // after the probe.
        int64_t misreport;
        efi_status status;
        uint64_t size;  // published
    };
    const row rows[] = {
        {"fewer bytes", -1000, EFI_SUCCESS, 4000},
        {"none", -5000, EFI_SUCCESS, 0},
        {"more than the pages", 4096, EFI_LOAD_ERROR, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        const std::vector<uint8_t> data = pattern(5000, 3);
        fw->load_file2().add_initrd_provider(data);
        fw->load_file2().state.misreport = r.misreport;
        fw->tcg2().add_tcg2();
        loaded_image = 0;
        const result res = load();
        ASSERT_EQ(res.status, r.status);
        // A failed load has no table to look at, so the row ends here once the pages are known to
        // be freed.
        if (r.status != EFI_SUCCESS) {
            EXPECT_FALSE(fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID));
            EXPECT_EQ(loader_data_pages(), 0u);
            continue;
        }
        const movra_efi_initrd* t = table(res);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size, r.size);
        // The shorter initrd is the start of the data, not its end, and the record carries the
        // reported size although the buffer was allocated for 5000 bytes.
        EXPECT_EQ(contents(t), std::vector<uint8_t>(data.begin(), data.begin() + r.size));
        EXPECT_EQ(loader_data_pages(), r.size != 0 ? 1u : 0u) << "pages of the published initrd only";
        // The measurement covers the reported size as well, and an initrd that turned out empty is
        // not measured.
        ASSERT_EQ(fw->tcg2().state.measurements.size(), r.size != 0 ? 1u : 0u);
        if (r.size == 0) {
            EXPECT_EQ(t->base, 0u);
        } else {
            EXPECT_EQ(fw->tcg2().state.measurements[0].size, r.size);
        }
    }
}

TEST_P(initrd, provider_failures_free_everything) {
    struct row {
        const char* what;
        efi_status probe;
        // The service whose nth call is made to fail. LoadFile uses 2 because its first call is
        // the probe, whose answer is set by the probe field instead.
        service failing;  // count: none
        unsigned nth;
        efi_status status;
        // The success line is printed once the data is in memory, before the record is allocated
        // and the table installed. A failure in those two later steps therefore prints both lines,
        // and the pages already filled have to be given back.
        bool loaded;  // the load itself succeeded
    };
    // A probe that returns EFI_SUCCESS is an error too: with no buffer passed, the expected answer
    // is EFI_BUFFER_TOO_SMALL. Failures of the probe or of the load itself are all reported as
    // EFI_LOAD_ERROR, while those of the other services keep their own status.
    const row rows[] = {
        {"probe does not ask for a buffer", EFI_SUCCESS, service::count, 0, EFI_LOAD_ERROR, false},
        {"probe fails", EFI_DEVICE_ERROR, service::count, 0, EFI_LOAD_ERROR, false},
        {"load fails", EFI_BUFFER_TOO_SMALL, service::LoadFile, 2, EFI_LOAD_ERROR, false},
        {"provider's interface", EFI_BUFFER_TOO_SMALL, service::HandleProtocol, 1, EFI_DEVICE_ERROR, false},
        {"pages", EFI_BUFFER_TOO_SMALL, service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, false},
        // No room below the limit: the provider's initrd is not dropped for the files.
        {"pages not found below the limit", EFI_BUFFER_TOO_SMALL, service::AllocatePages, 1, EFI_NOT_FOUND, false},
        {"record", EFI_BUFFER_TOO_SMALL, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, true},
        {"table", EFI_BUFFER_TOO_SMALL, service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        fw->load_file2().add_initrd_provider(pattern(3000, 2), r.probe);
        if (r.failing != service::count)
            fw->fail(r.failing, r.nth, r.failing == service::HandleProtocol ? EFI_DEVICE_ERROR : r.status);
        // Image files are not the fallback of a provider that is present.
        image(u"initrd=a", {{u"a", {1}}});
        const result res = load();
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(console_output(), (r.loaded ? LOADED_FROM_PROVIDER : "") + failed(r.status));
        EXPECT_FALSE(fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID));
        EXPECT_EQ(loader_data_pages(), 0u);
        // Matters most in the "table" row, where the record was already allocated when the
        // installation failed.
        EXPECT_THAT(fw->pool_blocks(), IsEmpty());
        EXPECT_THAT(fw->file_system().state.opened_names, IsEmpty());
    }
}

TEST_P(initrd, noinitrd_and_handover_roads_load_nothing) {
    fw->device_path_text().add();
    image(u"initrd=a", {{u"a", {1}}});
    stub_opt_noinitrd = 1;
    fw->load_file2().add_initrd_provider({1, 2});
    result res = load();
    EXPECT_EQ(res.status, EFI_SUCCESS);
    // Both a provider and a file are on offer here, yet the load must return before it even looks
    // for the provider.
    EXPECT_EQ(fw->calls(service::LocateDevicePath), 0u);
    EXPECT_THAT(fw->load_file2().state.calls, IsEmpty());

    // No provider and no loaded image (handover): nothing either.
    fw.reset();
    fw = std::make_unique<fakefw::firmware>(GetParam());
    // Set back to 0 so that the second load gets past the option check and ends for the reason
    // under test, the lack of any source.
    stub_opt_noinitrd = 0;
    loaded_image = 0;
    res = load();
    EXPECT_EQ(res.status, EFI_SUCCESS);
    EXPECT_EQ(res.record, nullptr);
    // A null loaded image must end the search before the firmware is asked for a file system on
    // it.
    EXPECT_EQ(fw->calls(service::HandleProtocol), 0u);
    EXPECT_FALSE(fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID));
    EXPECT_EQ(console_output(), "");
}

TEST_P(initrd, files_of_the_image_device_are_concatenated_in_order) {
    const auto a = pattern(5000, 3);
    const auto b = pattern(3000, 4);
    fw->device_path_text().add();
    fw->tcg2().add_tcg2();
    // The two names cover both separators. "\a.img" loses its leading separator, and "/dir/b.img"
    // loses it too and is then opened as "dir\b.img". The other words around them must be passed
    // over.
    image(u"quiet initrd=\\a.img root=x initrd=/dir/b.img", {{u"a.img", a}, {u"dir\\b.img", b}});
    const result res = load();
    ASSERT_EQ(res.status, EFI_SUCCESS) << console_output();
    const movra_efi_initrd* t = table(res);
    ASSERT_NE(t, nullptr);
    // The expected result has no padding between the files: the second starts at byte 5000, not at
    // the next page boundary. The 8000 bytes in all still fit in the two pages taken for the first
    // file.
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(contents(t), both) << "the second file right after the first";
    EXPECT_EQ(console_output(), LOADED_FROM_FILES);
    // The text as copied (leading separators skipped, '/' kept) is tried as
    // a device path first; the volume's Open gets '\'.
    EXPECT_THAT(fw->device_path_text().state.converted, ElementsAreArray({u"a.img", u"dir/b.img"}));
    EXPECT_THAT(fw->file_system().state.opened_names, ElementsAreArray({u"a.img", u"dir\\b.img"}));
    EXPECT_EQ(fw->file_system().open_count(), 0u);
    EXPECT_EQ(fw->calls(service::LocateProtocol), 1u) << "the text protocol is located once";
    EXPECT_THAT(fw->tcg2().state.measurements, IsEmpty()) << "files are not measured";
    // Growing from two pages to two pages needs no new buffer; one buffer is left.
    EXPECT_EQ(loader_data_pages(), 1u);
    EXPECT_EQ(fw->page_requests().front().max_address, 0x7fffffffu) << "below the soft limit";
}

TEST_P(initrd, option_scanning) {
    const std::u16string long_name(255, u'x');
    struct row {
        const char* what;
        std::u16string options;
        std::vector<std::u16string> opened;
    };
    // The third row needs its explicit length of 35 units, because a string built from the literal
    // alone would end at the embedded NUL and lose the fourth option. The search is bounded by the
    // options size, so a NUL ends a name but not the scan. "initrd=" also matches without a word
    // boundary before it, as in "noinitrd=a".
    const row rows[] = {
        {"inside a longer word", u"noinitrd=a", {u"a"}},
        {"at the very end with nothing after it", u"quiet initrd=", {}},
        {"names end at a space, LF and NUL",
         std::u16string(u"initrd=a\ninitrd=b initrd=c\0initrd=a", 35),
         {u"a", u"b", u"c", u"a"}},
        {"a long name is cut at 255 units, the search goes on right after it",
         u"initrd=" + long_name + u"initrd=b",
         {long_name, u"b"}},
        {"separators skipped", u"initrd=//\\\\c", {u"c"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        fakefw::reset_stub_globals();
        image_handle = fw->new_handle();
        device = fw->new_handle();
        image(r.options, {{u"a", {1}}, {u"b", {2, 2}}, {u"c", {3}}, {long_name, {4}}});
        const result res = load();
        EXPECT_EQ(res.status, EFI_SUCCESS) << console_output();
        // Compared in order and with repeats: a file named twice, like "a" in the third row, is
        // opened and loaded twice.
        EXPECT_EQ(fw->file_system().state.opened_names, r.opened);
        // An option with an empty name is no error. The load succeeds, but with no file opened
        // there is no table.
        EXPECT_EQ(fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID).has_value(), !r.opened.empty());
    }
}

TEST_P(initrd, volume_named_by_a_device_path) {
    const auto data = pattern(700, 5);
    fw->device_path_text().add();
    const uint64_t volume = fw->new_handle();
    fw->set_device_path(volume, fakefw::vendor_hardware_node(7));
    fw->file_system().add(volume, {{u"\\sub\\x.img", data}});
    // The converted path is the volume's own node followed by a file-path node. Locating the
    // device consumes the first part, and what is left names the file to open on that volume.
    std::vector<uint8_t> path = fakefw::vendor_hardware_node(7);
    const auto file = fakefw::file_path_node(u"\\sub\\x.img");
    path.insert(path.end(), file.begin(), file.end());
    fw->device_path_text().map_text_to_path(u"vol/x.img", path);
    // The image's own device gets a file system without files, so the data can only come from the
    // volume found through the path.
    image(u"initrd=vol/x.img", {});
    const result res = load();
    ASSERT_EQ(res.status, EFI_SUCCESS) << console_output();
    EXPECT_EQ(contents(table(res)), data);
    // The name comes from the file-path node and is opened as it stands. The skipping of leading
    // separators applies to the text of the option, so the first backslash stays here.
    EXPECT_THAT(fw->file_system().state.opened_names, ElementsAreArray({u"\\sub\\x.img"}));
    EXPECT_EQ(fw->pool_blocks().size(), 1u) << "only the record: the converted path is given back";

    // A path that leaves anything but a file-path node.
    fw->clear_console();
    // Node 7 still finds the volume, so the remainder is node 9, a vendor node of type 1 and
    // subtype 4. That is the pair printed in the warning.
    std::vector<uint8_t> odd = fakefw::vendor_hardware_node(7);
    const auto other = fakefw::vendor_hardware_node(9);
    odd.insert(odd.end(), other.begin(), other.end());
    fw->device_path_text().map_text_to_path(u"vol/y", odd);
    // Put on a fresh handle, as image_handle already carries the first loaded image. The 24 is the
    // size in bytes of the 12 units of "initrd=vol/y".
    loaded_image = fw->add_loaded_image(fw->new_handle(), u"initrd=vol/y", 24);
    fw->set_device_handle(loaded_image, device);
    const result bad = load();
    EXPECT_EQ(bad.status, EFI_LOAD_ERROR);
    EXPECT_EQ(console_output(),
              "EFI stub: WARNING: Unexpected device path node type: (1, 4)\n" + failed(EFI_LOAD_ERROR));
    EXPECT_EQ(fw->pool_blocks().size(), 1u) << "the first load's record only";
}

TEST_P(initrd, file_route_failures_free_everything) {
    struct row {
        const char* what;
        std::function<void(fakefw::firmware&)> arrange;
        efi_status status;    // of the load
        std::string printed;  // before the failure line
        // Set where the image's device has no file system: the message is printed, but the load
        // reports success without a record, so no failure line follows.
        bool boot_goes_on;    // success without an initrd
    };
    // In the overflow row b.img claims 2^64 - 101 bytes. Added to the 5000 already loaded, the
    // total would wrap to 4899, which seems to fit in the two pages at hand, so the sum has to be
    // checked before the buffer is judged large enough.
    const row rows[] = {
        {"second file missing", [](fakefw::firmware&) {}, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: b.img\n", false},
        {"file info", [](fakefw::firmware& f) { f.fail(service::FileGetInfo, 2, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to get file info\n", false},
        {"read", [](fakefw::firmware& f) { f.fail(service::FileRead, 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\n", false},
        {"a read that brings nothing", [](fakefw::firmware& f) { f.file_system().state.read_nothing = true; },
         EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\n", false},
        {"a read that reports more than it was asked for",
         [](fakefw::firmware& f) { f.file_system().state.over_report = true; }, EFI_LOAD_ERROR,
         "EFI stub: ERROR: Failed to read file\n", false},
        {"a file size that overflows the total",
         [](fakefw::firmware& f) { f.file_system().state.reported_sizes[u"b.img"] = ~0ull - 100; },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n", false},
        {"memory for the second file", [](fakefw::firmware& f) { f.fail(service::AllocatePages, 2, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to allocate memory for files\n", false},
        {"volume", [](fakefw::firmware& f) { f.fail(service::OpenVolume, 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to open volume\n", false},
        {"no file system on the image's device",
         [](fakefw::firmware& f) { f.fail(service::HandleProtocol, 1, EFI_UNSUPPORTED); }, EFI_SUCCESS,
         "EFI stub: ERROR: Failed to handle fs_proto\n", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        image_handle = fw->new_handle();
        device = fw->new_handle();
        // Both files need a buffer of their own (5000, then 8000 bytes in all).
        std::map<std::u16string, std::vector<uint8_t>> files = {{u"a.img", pattern(5000, 6)}};
        // The expected status also decides whether b.img exists: it is left out for EFI_NOT_FOUND.
        // When present, it raises the total from 5000 to 10000 bytes, from two pages to three, so
        // the buffer must grow and a second AllocatePages call takes place.
        if (r.status != EFI_NOT_FOUND) files[u"b.img"] = pattern(5000, 7);
        image(u"initrd=a.img initrd=b.img", files);
        r.arrange(*fw);
        // With the soft limit equal to the hard one there is a single attempt for a buffer, so an
        // allocation failure is final and not followed by a retry.
        const result res = load(~0ull, ~0ull);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(console_output(), r.printed + (r.boot_goes_on ? "" : failed(r.status)));
        EXPECT_FALSE(fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID));
        EXPECT_EQ(fw->file_system().open_count(), 0u) << "files or volumes left open";
        // By the time the second file fails, the first is already in memory, so its buffer must be
        // released on that way out as well.
        EXPECT_EQ(loader_data_pages(), 0u) << "the files loaded so far kept";
    }
}

TEST_P(initrd, allocation_below_the_soft_limit_then_the_hard_one) {
    struct row {
        const char* what;
        uint64_t soft;
        efi_status first;  // the first allocation's failure, 0: none
        unsigned attempts;
        // A call failed on purpose is counted in attempts but leaves no entry here. The retry row
        // therefore has two attempts and one limit, the hard one.
        std::vector<uint64_t> limits;  // of the requests that reached the allocator
        efi_status status;
    };
    // Only EFI_OUT_OF_RESOURCES leads to a second attempt with the hard limit; EFI_NOT_FOUND is
    // returned at once. When the soft limit is not below the hard one, a single request with the
    // hard limit is made.
    const row rows[] = {
        {"soft limit met", 0x7fffffff, 0, 1, {0x7fffffff}, EFI_SUCCESS},
        {"out of resources below it: hard limit", 0x7fffffff, EFI_OUT_OF_RESOURCES, 2, {ceiling(~0ull)}, EFI_SUCCESS},
        {"any other failure stops", 0x7fffffff, EFI_NOT_FOUND, 1, {}, EFI_NOT_FOUND},
        {"soft limit not below the hard one", ~0ull, 0, 1, {ceiling(~0ull)}, EFI_SUCCESS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        image_handle = fw->new_handle();
        device = fw->new_handle();
        image(u"initrd=a", {{u"a", pattern(100, 8)}});
        if (r.first != 0) fw->fail(service::AllocatePages, 1, r.first);
        const result res = load(r.soft, ~0ull);
        EXPECT_EQ(res.status, r.status);
        std::vector<uint64_t> limits;
        for (const auto& q : fw->page_requests()) limits.push_back(q.max_address);
        EXPECT_EQ(limits, r.limits);
        EXPECT_EQ(fw->calls(service::AllocatePages), r.attempts);
    }
}

TEST_P(initrd, reads_in_chunks_unless_nochunk) {
    // 3 MiB is exactly three chunks of 1 MiB, so the chunked pass expects three equal requests
    // with no empty one at the end, and the nochunk pass a single request for the whole file.
    const auto data = pattern(3 << 20, 9);
    for (const bool nochunk : {false, true}) {
        SCOPED_TRACE(nochunk ? "nochunk" : "chunked");
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam(), 4096);
        image_handle = fw->new_handle();
        device = fw->new_handle();
        image(u"initrd=big", {{u"big", data}});
        stub_opt_nochunk = nochunk ? 1 : 0;
        const result res = load();
        ASSERT_EQ(res.status, EFI_SUCCESS);
        EXPECT_EQ(contents(table(res)), data);
        const std::vector<uint64_t> want =
            nochunk ? std::vector<uint64_t>{3 << 20} : std::vector<uint64_t>{1 << 20, 1 << 20, 1 << 20};
        EXPECT_EQ(fw->file_system().state.read_requests, want);
    }
    // Short reads go on from where the firmware stopped.
    fw.reset();
    fw = std::make_unique<fakefw::firmware>(GetParam());
    image_handle = fw->new_handle();
    device = fw->new_handle();
    image(u"initrd=f", {{u"f", pattern(10000, 10)}});
    // Each read returns at most 4000 bytes and the next one asks for the rest: 10000, then 6000,
    // then 2000, which is met in full. The file is smaller than one 1 MiB chunk, so the chunk
    // option left by the loop makes no difference.
    fw->file_system().state.read_limit = 4000;
    const result res = load();
    ASSERT_EQ(res.status, EFI_SUCCESS);
    EXPECT_EQ(contents(table(res)), pattern(10000, 10));
    EXPECT_EQ(fw->file_system().state.read_requests, (std::vector<uint64_t>{10000, 6000, 2000}));
}

TEST_P(initrd, empty_files_only_mean_no_initrd) {
    // The same empty file is named twice, so the total stays 0 after both are opened. The load
    // then succeeds silently, with no success line, record or table, and must still close what it
    // opened.
    image(u"initrd=e initrd=e", {{u"e", {}}});
    const result res = load();
    EXPECT_EQ(res.status, EFI_SUCCESS);
    EXPECT_EQ(res.record, nullptr);
    EXPECT_FALSE(fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID));
    EXPECT_EQ(console_output(), "");
    EXPECT_EQ(fw->file_system().open_count(), 0u);
}

}  // namespace
