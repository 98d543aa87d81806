#include "efistub/stub_entry.h"

#include "arch/cpu.h"
#include "boot/setup_header.h"
#include "decompressor/guest/sev.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/format.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/unaccepted.h"
#include "efi/guids.h"
#include "efistub/apple.h"
#include "efistub/cmdline.h"
#include "efistub/firmware.h"
#include "efistub/graphics.h"
#include "efistub/initrd.h"
#include "efistub/measure.h"
#include "efistub/paging_levels.h"
#include "efistub/pci_roms.h"
#include "efistub/random_seed.h"
#include "efistub/secure_boot.h"
#include "efistub/services.h"
#include "efistub/stub_steps.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

namespace {

constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"
constexpr uint64_t BOOT_PARAMS_PAGE = 0x1000;
constexpr uint8_t LOADER_TYPE_STUB = 0x21;
constexpr uint32_t PE_INITRD_ADDR_MAX = 0x7fffffff;

static_assert(sizeof(boot::boot_params) == BOOT_PARAMS_PAGE);

const char* command_line(const boot::boot_params* bp) {
    const uint64_t address = (static_cast<uint64_t>(bp->ext_cmd_line_ptr) << 32) | bp->hdr.cmd_line_ptr;
    return address != 0 ? at<const char>(address) : nullptr;
}

// The failure tail: the step's message (level 3, may be null) and the tail
// line, then Exit with the status. After ExitBootServices no firmware
// service may be used: the lines go to the serial port (as all stub output
// then) and the processor halts.
[[noreturn]] void stub_failed(uint64_t image_handle, efi_status status, const char* message) {
    if (message != nullptr) stub_printk(STUB_ERR "%s", message);
    stub_printk(STUB_ERR "ERROR: efi_stub_entry() failed!\n");
    if (boot_services_exited != 0)
        for (;;) arch::hlt();
    exit_to_firmware(image_handle, status);
}

uint64_t fatal_exit_handle = 0;

// fatal_error of the decompressor's code (the unpacker's ELF and relocation
// checks among them) while the stub runs: the message goes to the stub
// console with the failure tail, and the firmware gets EFI_LOAD_ERROR so
// that it can try its next boot option.
[[noreturn]] void stub_fatal_error(const char* message) {
    char line[boot::FAULT_MESSAGE_SIZE + 16];
    const int n = boot::bounded_format(line, sizeof(line), "ERROR: %s\n", message);
    // The relocation messages bring their own newline.
    if (n >= 2 && static_cast<uint64_t>(n) < sizeof(line) && line[n - 2] == '\n') line[n - 1] = 0;
    stub_failed(fatal_exit_handle, EFI_LOAD_ERROR, line);
}

}  // namespace

efi_status pe_image_entry(uint64_t image_handle, uint64_t table) {
    system_table = table;
    if (st_signature() != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

    efi_status status = bs_handle_protocol(image_handle, &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    if (status != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        exit_to_firmware(image_handle, status);
    }

    uint64_t page = 0;
    status = allocate_pages_below(BOOT_PARAMS_PAGE, &page, ~0ull);
    if (status != EFI_SUCCESS) exit_to_firmware(image_handle, status);

    auto* bp = at<boot::boot_params>(page);
    boot::memset(bp, 0, BOOT_PARAMS_PAGE);
    bp->hdr.root_flags = 1;
    bp->hdr.vid_mode = 0xffff;
    bp->hdr.type_of_loader = LOADER_TYPE_STUB;
    bp->hdr.initrd_addr_max = PE_INITRD_ADDR_MAX;

    int size = 0;
    const char* line = load_options_to_cmdline(loaded_image, &size);
    if (line == nullptr) {
        release_pages(BOOT_PARAMS_PAGE, page);
        exit_to_firmware(image_handle, EFI_OUT_OF_RESOURCES);
    }
    const uint64_t address = reinterpret_cast<uintptr_t>(line);
    bp->hdr.cmd_line_ptr = lo(address);
    bp->ext_cmd_line_ptr = hi(address);

    return efi_stub_entry(image_handle, table, bp);
}

efi_status efi_stub_entry(uint64_t image_handle, uint64_t table, boot::boot_params* bp) {
    // 1: the system table, checked without using it.
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(bp);
    system_table = table;
    if (st_signature() != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;
    fatal_exit_handle = image_handle;
    boot::fatal_error_handler = stub_fatal_error;

    // 2: SEV-SNP features the boot cannot handle. The status word is what
    // the acceptance of unaccepted memory consults (under SNP, before step
    // 21, it accepts through the MSR protocol: this road has no GHCB). No
    // port hooks are installed: without them port I/O uses the plain
    // instructions.
    const uint64_t sev = boot::read_sev_status();
    const uint64_t unsupported = boot::unsupported_snp_bits(sev);
    if (unsupported != 0) {
        stub_printk(STUB_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                    static_cast<unsigned long long>(unsupported));
        exit_to_firmware(image_handle, EFI_UNSUPPORTED);
    }
    boot::sev_status = sev;

    // 3: DXE services, only with their signature.
    dxe_services = find_config_table(&DXE_SERVICES_TABLE_GUID);
    if (dxe_services != 0 && *at<const uint64_t>(dxe_services) != DXE_SERVICES_SIGNATURE) {
        stub_printk(STUB_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services = 0;
    }

    // 4: memory-attribute protocol, when there is one.
    if (bs_locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &memory_attribute_protocol) != EFI_SUCCESS)
        memory_attribute_protocol = 0;

    // 5
    efi_status status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) stub_failed(image_handle, status, "ERROR: efi_setup_5level_paging() failed!\n");

    // 6 and 7: the command line of bp, whichever road built it.
    scan_memory_layout_options(bp);
    status = parse_stub_options(command_line(bp));
    if (status != EFI_SUCCESS) stub_failed(image_handle, status, "ERROR: Failed to parse options\n");

    // 8: the bit is set on request, never cleared.
    if (stub_opt_mem_encrypt > 0) bp->hdr.xloadflags |= boot::XLF_MEM_ENCRYPTION;

    // 9
    uint64_t load_address = 0;
    uint64_t entry_offset = 0;
    status = place_and_decode_kernel(&load_address, &entry_offset);
    if (status != EFI_SUCCESS) stub_failed(image_handle, status, "ERROR: Failed to decompress kernel\n");

    // 10: the loader prints its own message.
    const movra_efi_initrd* initrd = nullptr;
    status = load_initial_ramdisk(loaded_image, bp->hdr.initrd_addr_max, ~0ull, &initrd);
    if (status != EFI_SUCCESS) stub_failed(image_handle, status, nullptr);
    if (initrd != nullptr && initrd->size != 0) {
        bp->hdr.ramdisk_image = lo(initrd->base);
        bp->ext_ramdisk_image = hi(initrd->base);
        bp->hdr.ramdisk_size = lo(initrd->size);
        bp->ext_ramdisk_size = hi(initrd->size);
    }

    // 11: a loader's own value stays.
    if (bp->secure_boot == boot::efi_secureboot_mode_unset)
        bp->secure_boot = static_cast<uint8_t>(query_secure_boot_state());

    // 12 to 17: nothing here stops the boot.
    (void)install_random_seed_table();
    install_tpm_event_log();
    setup_graphics(bp);
    setup_pci_option_roms(bp);
    apply_apple_quirks(bp);
    accept_memory_protocol_step();

    // 18 to 20
    status = exit_boot(image_handle, bp);
    if (status != EFI_SUCCESS) stub_failed(image_handle, status, "ERROR: exit_boot() failed!\n");
    use_serial_console();

    // 21 to 23: the processor alone.
    boot::sev_guest_setup(bp);
    switch_paging_levels();
    enter_kernel_proper(load_address + entry_offset, bp);
}

}  // namespace efi
