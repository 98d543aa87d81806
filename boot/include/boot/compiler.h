#pragma once

// Globals that the head code touches before the relocated entry clears the
// image's zero-initialised data: they must be in initialised data even when
// their value is 0. The build checks that no listed symbol lands in .bss.
#define BOOT_INIT_DATA [[gnu::section(".data")]]

#define BOOT_PACKED [[gnu::packed]]
