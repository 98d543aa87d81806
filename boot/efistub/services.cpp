/*
 * Wraps firmware calls for the stub: table lookup, memory allocation, the memory-map snapshot, key
 * input and text output. Messages run from stub_printk, which filters by level and formats into a
 * fixed buffer, to puts_utf8, which converts them to UTF-16 for the firmware console or, once
 * boot_services_exited is set, writes to the serial console. The allocation, memory-map and key
 * helpers call boot services, so they belong before that point.
 */
#include "efistub/services.h"

#include <stdarg.h>

#include "arch/cpu.h"
#include "boot/compiler.h"
#include "boot/uart.h"
#include "decompressor/early_exceptions.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/format.h"
#include "decompressor/lib/string.h"
#include "efistub/firmware.h"
#include "efistub/stub_steps.h"

namespace efi {

// Printing may start before the zero-initialised data is cleared.
BOOT_INIT_DATA constinit int32_t stub_log_level = stub_log_default;

uint64_t find_config_table(const efi_guid_t* guid) {
    const uint64_t count = st_config_table_count() & 0xffffffffu;
    const uint64_t base = st_config_table();
    const bool native = firmware_native();
    // An entry is a 16-byte GUID plus a pointer of the firmware's width, so the wrong stride would
    // misread entries after the first.
    const uint64_t stride = native ? sizeof(efi_config_table_64_t) : sizeof(efi_config_table_32_t);
    for (uint64_t i = 0; i < count; ++i) {
        const uintptr_t entry = static_cast<uintptr_t>(base + i * stride);
        if (boot::mem_differ(reinterpret_cast<const void*>(entry), guid, sizeof(efi_guid_t)) != 0) continue;
        if (native) return reinterpret_cast<const efi_config_table_64_t*>(entry)->VendorTable;
        return reinterpret_cast<const efi_config_table_32_t*>(entry)->VendorTable;
    }
    return 0;
}

namespace {

// Rounds up without adding 0xfff first, which could overflow: 0x1000 gives 1 page, 0x1001 gives 2.
uint64_t pages_of(uint64_t size) { return (size >> 12) + ((size & 0xfff) != 0 ? 1 : 0); }

}  // namespace

efi_status allocate_pages_below(uint64_t size, uint64_t* address, uint64_t max_address) {
    const uint64_t ceiling = firmware_native() ? ~0ull : 0xffffffffull;
    uint64_t limit = max_address < ceiling ? max_address : ceiling;
    // Last byte of the highest whole page at or below the limit. A limit
    // inside the first page has no such byte: nothing can be allocated
    // (wrapping to all ones would mean "anywhere").
    if (limit < 0xfff) return EFI_NOT_FOUND;
    // 0x12345 becomes 0x11fff, while 0x7fffffff stays. All ones wraps to 0 and back to all ones,
    // meaning no bound.
    limit = ((limit + 1) & ~0xfffull) - 1;
    // limit goes in as the highest acceptable address and comes back as the base of the pages.
    efi_status status = bs_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_of(size), &limit);
    if (status == EFI_SUCCESS) *address = limit;
    return status;
}

void release_pages(uint64_t size, uint64_t address) {
    if (size == 0) return;
    // The page count is derived again from the byte size, so pass the size that was allocated.
    bs_free_pages(address, pages_of(size));
}

efi_status snapshot_memory_map(memory_map_record** map, bool install) {
    const uint32_t type = install ? EfiACPIReclaimMemory : EfiLoaderData;
    uint64_t size = 0;
    uint64_t key = 0;
    uint64_t descriptor_size = 0;
    uint32_t version = 0;
    // A probe with no buffer: EFI_BUFFER_TOO_SMALL is the expected answer and supplies size and
    // descriptor_size.
    if (bs_get_memory_map(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // The pool allocation and the table installation can themselves add descriptors. With 48-byte
    // descriptors the spare room is 1536 bytes.
    const uint64_t room = size + memory_map_spare_descriptors * descriptor_size;
    void* block = nullptr;
    efi_status status = bs_allocate_pool(type, sizeof(memory_map_record) + room, &block);
    if (status != EFI_SUCCESS) return status;
    auto* record = static_cast<memory_map_record*>(block);

    // Installing a table may change the memory map, so it comes before the read that yields
    // map_key.
    if (install) {
        status = bs_install_configuration_table(&memory_map_table_guid, reinterpret_cast<uintptr_t>(record));
        if (status != EFI_SUCCESS) {
            bs_free_pool(record);
            return status;
        }
    }

    // map_size goes in as capacity and comes back as bytes used; buffer_size keeps the capacity.
    record->map_size = room;
    record->buffer_size = room;
    status = bs_get_memory_map(&record->map_size, record->descriptors, &record->map_key, &record->descriptor_size,
                               &record->descriptor_version);
    if (status != EFI_SUCCESS) {
        // Installing a null table removes the entry, which must happen before the record it points
        // to is freed.
        if (install) (void)bs_install_configuration_table(&memory_map_table_guid, 0);
        bs_free_pool(record);
        return status;
    }
    *map = record;
    return EFI_SUCCESS;
}

efi_status wait_for_key_or_timeout(uint64_t microseconds, efi_input_key_t* key) {
    if (st_con_in() == 0) return EFI_UNSUPPORTED;
    uint64_t timer = 0;
    efi_status status = bs_create_event(EVT_TIMER, 0, &timer);
    if (status != EFI_SUCCESS) return status;

    status = bs_set_timer(timer, TimerRelative, microseconds * 10);  // 100 ns units
    if (status == EFI_SUCCESS) {
        const uint64_t events[2] = {con_in_wait_for_key(), timer};
        uint64_t index = 0;
        status = bs_wait_for_event(2, events, &index);
        // index is the position in events: 0 for the key, 1 for the timer.
        if (status == EFI_SUCCESS) status = index == 0 ? con_in_read_key_stroke(key) : EFI_TIMEOUT;
    }
    // Reached after a failed set or wait too, so the timer event is closed on those paths.
    bs_close_event(timer);
    return status;
}

void con_out_write_utf16(const char16* string) { con_out_output_string(string); }

namespace {

// Decodes one well-formed, shortest-form UTF-8 sequence of 2 to 4 bytes at s;
// returns its length and the code point, or 0 when s does not start one.
unsigned decode_utf8(const uint8_t* s, uint32_t* code_point) {
    const uint8_t c = s[0];
    unsigned n = 0;
    while (n < 8 && (c & (0x80u >> n)) != 0) ++n;
    if (n < 2 || n > 4) return 0;
    // Keeps the lead byte's payload bits. For 0xc3 0xa9, n is 2 and the mask 0x1f, giving 3, then
    // (3 << 6) | 0x29 = 0xe9.
    uint32_t cp = c & ((1u << (7 - n)) - 1);
    for (unsigned i = 1; i < n; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;  // also stops at the NUL
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    // Counts the continuation bytes cp needs, to reject overlong forms: 0xc0 0x80 decodes to 0,
    // which needs none, but n - 1 is 1.
    const unsigned exceeded = (cp > 0x7f) + (cp > 0x7ff) + (cp > 0xffff);
    if (n - 1 != exceeded) return 0;
    *code_point = cp;
    return n;
}

}  // namespace

void use_serial_console() {
    if (boot::serial_base == 0) boot::serial_base = boot::SERIAL_PORTS[0];
}

void puts_utf8(const char* string) {
    if (boot_services_exited != 0) {
        use_serial_console();
        boot::console_write(string);
        return;
    }
    constexpr unsigned units = 128;
    char16 buf[units];
    unsigned pending = 0;
    auto s = reinterpret_cast<const uint8_t*>(string);
    for (;;) {
        if (*s != 0) {
            // Only the carriage return is added here; the line feed follows through the
            // single-byte path below.
            if (*s == '\n') buf[pending++] = 0x000d;
            uint32_t cp = 0;
            const unsigned n = decode_utf8(s, &cp);
            if (n == 0) {
                // Plain ASCII lands here as well as malformed input, and decoding resumes at the
                // next byte.
                buf[pending++] = *s++;
            } else if (cp <= 0xffff) {
                buf[pending++] = static_cast<char16>(cp);
                s += n;
            } else {
                // Surrogate pair: 0x1f600 gives 0xd83d, then 0xde00.
                buf[pending++] = static_cast<char16>(0xd800 + ((cp - 0x10000) >> 10));
                buf[pending++] = static_cast<char16>(0xdc00 + (cp & 0x3ff));
                s += n;
            }
        }
        // A round adds at most two units, so starting from 125 it reaches 127 and the terminator
        // still fits.
        if (*s == 0 || pending > 125) {
            buf[pending] = 0;
            con_out_write_utf16(buf);
            pending = 0;
            if (*s == 0) return;
        }
    }
}

int stub_printk(const char* format, ...) {
    int level = -1;
    if (format[0] == '\001') {
        if (format[1] >= '0' && format[1] <= '7') {
            level = format[1] - '0';
            format += 2;
        } else if (format[1] == 'c') {
            format += 2;
        }
    }
    // Messages without a level keep -1 and pass every threshold defined in the header. At the
    // default of 7, level 6 prints and level 7 doesn't.
    if (level >= stub_log_level) return 0;
    if (level >= 0) puts_utf8("EFI stub: ");

    char buf[256];
    va_list args;
    va_start(args, format);
    const int length = boot::bounded_vformat(buf, sizeof(buf), format, args);
    va_end(args);
    puts_utf8(buf);
    // 255 characters and the terminator fill buf exactly, so only longer text was cut.
    if (length > 255) {
        puts_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}

void exit_to_firmware(uint64_t image_handle, efi_status status) {
    bs_exit(image_handle, status, 0, 0);
    // An interrupt can wake the processor from hlt, hence the loop.
    for (;;) arch::hlt();
}

void stub_fault_report(const boot::pt_regs* regs, uint64_t vector, uint64_t ip_offset, uint64_t cr2) {
    stub_printk(STUB_ERR "ERROR: Unexpected exception %llu in the stub\n", static_cast<unsigned long long>(vector));
    stub_printk("Error Code: 0x%016llx\nCR2: 0x%016llx\nRIP relative to _head: 0x%016llx\n"
                "Stopping.\n",
                static_cast<unsigned long long>(regs->orig_ax), static_cast<unsigned long long>(cr2),
                static_cast<unsigned long long>(ip_offset));
    for (;;) arch::hlt();
}

void report_decompress_failure(const char* message) {
    stub_printk(STUB_WARN "WARNING: Decompression failed: %s\n", message);
}

}  // namespace efi
