/*
 * Follows the setup_data chain and prints one line for each PCI ROM record it meets, with a
 * checksum of the ROM bytes. Header, ROM header and ROM contents are checked for readability in
 * that order, since the later lengths come from the earlier parts.
 */
#include "pci_rom_report.h"

#include "boot/setup_data.h"
#include "report_util.h"

namespace probe {

void report_pci_roms(const boot::boot_params& bp, readable_fn readable, put_fn put) {
    const out o{put};
    unsigned roms = 0;
    uint64_t next = bp.hdr.setup_data;
    // Counts records of any type, which also ends a looping chain.
    for (unsigned n = 0; next != 0 && n < 64; ++n) {
        if (!readable(next, sizeof(boot::setup_data))) return;
        const auto header = peek<boot::setup_data>(next);
        if (header.type == boot::SETUP_PCI) {
            o.key_n("pci_rom", roms++);
            if (!readable(next, sizeof(boot::pci_setup_rom))) {
                put("unmapped\n");
            } else {
                const auto rom = peek<boot::pci_setup_rom>(next);
                // The two lengths must agree before pcilen is trusted: a ROM of 0x200 bytes needs
                // len 0x230. Requiring 2 bytes keeps the signature read inside the ROM.
                const bool sized = header.len == rom.pcilen + boot::PCI_SETUP_ROM_LEN_EXTRA && rom.pcilen >= 2 &&
                                   readable(next + sizeof(boot::pci_setup_rom), rom.pcilen);
                const uint64_t data = next + sizeof(boot::pci_setup_rom);
                const uint64_t sig = sized ? peek<uint16_t>(data) : 0;
                uint32_t fnv = 2166136261u;
                for (uint64_t i = 0; sized && i < rom.pcilen; ++i) fnv = (fnv ^ peek<uint8_t>(data + i)) * 16777619u;
                const uint64_t values[] = {rom.vendor, rom.devid,    rom.pcilen, rom.segment,    rom.bus,
                                           rom.device, rom.function, sig,        sized ? fnv : 0};
                o.list(values, 9);
            }
        }
        next = header.next;
    }
}

}  // namespace probe
