#pragma once
#include <cstdint>

#include "efi/types.h"

// The fake firmware's units and the services each puts in its tables. A
// new protocol is one unit (NAME_unit.h with its class, NAME_unit.cpp with
// its services' entries), a line in each list below and its header among
// fake_firmware.h's includes; no switch or table elsewhere names services.
namespace fakefw {

class firmware;

// The protocol units, reached as firmware::NAME() (class NAME_unit, header
// NAME_unit.h). Boot services, runtime services and the console are the
// firmware's own (fake_firmware.h).
#define FAKEFW_UNITS(U)                                                                                                \
    U(rng)                                                                                                             \
    U(memory_attributes)                                                                                               \
    U(pci_io)                                                                                                          \
    U(graphics)                                                                                                        \
    U(load_file2)                                                                                                      \
    U(device_path_text)                                                                                                \
    U(file_system)                                                                                                     \
    U(tcg2)                                                                                                            \
    U(apple)                                                                                                           \
    U(smbios)

// Every service, by the unit that answers it.
#define FAKEFW_SERVICES(S)                                                                                             \
    /* boot services (boot_services.cpp) */                                                                            \
    S(AllocatePages)                                                                                                   \
    S(FreePages) S(GetMemoryMap) S(AllocatePool) S(FreePool) S(CreateEvent) S(SetTimer) S(WaitForEvent) S(CloseEvent)  \
        S(HandleProtocol) S(LocateHandle) S(LocateDevicePath) S(InstallConfigurationTable) S(Exit) S(ExitBootServices) \
            S(Stall) S(DisconnectController) S(LocateProtocol) /* runtime services (runtime_services.cpp) */           \
        S(GetVariable) S(SetVariable)                          /* console (console.cpp) */                             \
        S(OutputString) S(ReadKeyStroke)                       /* rng_unit */                                          \
        S(GetRNG)                                              /* memory_attributes_unit */                            \
        S(SetMemoryAttributes) S(ClearMemoryAttributes) S(GetMemorySpaceDescriptor) S(SetMemorySpaceAttributes)        \
            S(AcceptMemory)                                               /* pci_io_unit */                            \
        S(PciGetLocation) S(PciRead) S(PciWrite)                          /* graphics_unit */                          \
        S(QueryMode) S(SetMode) S(UgaGetMode)                             /* load_file2_unit */                        \
        S(LoadFile)                                                       /* device_path_text_unit */                  \
        S(ConvertTextToDevicePath)                                        /* file_system_unit */                       \
        S(OpenVolume) S(FileOpen) S(FileClose) S(FileRead) S(FileGetInfo) /* tcg2_unit */                              \
        S(GetEventLog) S(HashLogExtendEvent) S(MapPcrToMrIndex)           /* apple_unit */                             \
        S(AppleGetProperties) S(AppleSetOsVersion) S(AppleSetOsVendor)    /* smbios_unit */                            \
        S(SmbiosGetNext)

enum class service {
#define FAKEFW_SERVICE_ID(name) name,
    FAKEFW_SERVICES(FAKEFW_SERVICE_ID)
#undef FAKEFW_SERVICE_ID
        count
};
const char* service_name(service s);

// One service in both calling forms: the ms_abi function the 64-bit tables
// hold, and the adaptor that the host stand-in for the mixed-mode thunk
// calls with the 32-bit argument words (after the fault check).
struct service_entry {
    void* native;
    efi::efi_status (*call32)(firmware& fw, const uint32_t* words);
};

// Each unit defines the entries of its services (FAKEFW_ENTRY).
namespace entries {
#define FAKEFW_SERVICE_ENTRY(name) extern const service_entry name;
FAKEFW_SERVICES(FAKEFW_SERVICE_ENTRY)
#undef FAKEFW_SERVICE_ENTRY
}  // namespace entries

const service_entry& service_info(service s);

// An empty slot of a protocol instance (firmware::protocol_instance).
inline constexpr service no_member = service::count;

// A protocol unit: what tests see of it lives in its record `state`
// (cleared with `state = {}`); its methods make instances and answer its
// services.
class unit {
public:
    explicit unit(firmware& fw) : fw_(fw) {}
    unit(const unit&) = delete;
    unit& operator=(const unit&) = delete;

protected:
    firmware& fw_;
};

#define FAKEFW_ENTRY(name, native_function, call32_function)                                                           \
    const service_entry entries::name = {reinterpret_cast<void*>(native_function), call32_function}

}  // namespace fakefw
