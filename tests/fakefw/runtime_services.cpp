// The fake firmware's runtime services: the variable store.
#include <algorithm>

#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

efi_status EFIAPI n_get_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes, uint64_t* size,
                                 void* data) {
    FAULT_POINT(GetVariable);
    return active().get_variable(name, vendor, attributes, size, data);
}
efi_status EFIAPI n_set_variable(const char16* name, const efi_guid_t* vendor, uint32_t attributes, uint64_t size,
                                 const void* data) {
    FAULT_POINT(SetVariable);
    return active().set_variable_service(name, vendor, attributes, size, data);
}
efi_status c32_get_variable(firmware& fw, const uint32_t* w) {
    uint64_t size = load32(w[3]);
    efi_status r = fw.get_variable(static_cast<const char16*>(p32(w[0])), static_cast<const efi_guid_t*>(p32(w[1])),
                                   static_cast<uint32_t*>(p32(w[2])), &size, p32(w[4]));
    // Written back on failure too, because EFI_BUFFER_TOO_SMALL tells the caller the needed size
    // this way.
    store32(w[3], size);
    return r;
}
efi_status c32_set_variable(firmware& fw, const uint32_t* w) {
    return fw.set_variable_service(static_cast<const char16*>(p32(w[0])), static_cast<const efi_guid_t*>(p32(w[1])),
                                   w[2], w[3], p32(w[4]));
}

}  // namespace

FAKEFW_ENTRY(GetVariable, n_get_variable, c32_get_variable);
FAKEFW_ENTRY(SetVariable, n_set_variable, c32_set_variable);

// A variable is identified by name and vendor GUID together, so one name may exist under several
// vendors. The result points into the vector and is valid only until a variable is added or
// erased.
firmware::variable_entry* firmware::find_variable(const std::u16string& name, const efi_guid_t& vendor) {
    for (auto& v : runtime_.variables)
        if (v.name == name && same_guid(v.vendor, vendor)) return &v;
    return nullptr;
}

void firmware::set_variable(const std::u16string& name, const efi_guid_t& vendor, uint32_t attributes,
                            const std::vector<uint8_t>& data) {
    // Replacing assigns a whole new entry, so a size set earlier with set_variable_size returns to
    // its default.
    if (variable_entry* v = find_variable(name, vendor))
        *v = {name, vendor, attributes, data};
    else
        runtime_.variables.push_back({name, vendor, attributes, data});
}

void firmware::set_variable_size(const std::u16string& name, const efi_guid_t& vendor, uint64_t size) {
    // An unknown variable is ignored, so the variable has to be set before its size.
    if (variable_entry* v = find_variable(name, vendor)) v->reported_size = size;
}

std::optional<std::vector<uint8_t>> firmware::variable(const std::u16string& name, const efi_guid_t& vendor) const {
    // Repeats the search because find_variable is not const. The caller gets a copy of the data,
    // and nullopt tells a missing variable from an empty one.
    for (const auto& v : runtime_.variables)
        if (v.name == name && same_guid(v.vendor, vendor)) return v.data;
    return std::nullopt;
}

efi_status firmware::get_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes, uint64_t* size,
                                  void* data) {
    if (name == nullptr || vendor == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    // Logged before the lookup, so reads of variables that do not exist are listed as well.
    runtime_.reads.push_back(wide_string(name, 1024));
    const variable_entry* v = find_variable(wide_string(name, 1024), *vendor);
    if (v == nullptr) return EFI_NOT_FOUND;
    // The larger of the real and the reported size is demanded. With 10 bytes of data and a
    // reported size of 64, a 32-byte buffer fails and is told 64, while a 64-byte buffer succeeds,
    // receives 10 bytes and is told 10.
    const uint64_t full = std::max<uint64_t>(v->data.size(), v->reported_size);
    // A null buffer is a size query whatever *size says, even for an empty variable.
    if (*size < full || data == nullptr) {
        *size = full;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, v->data.data(), v->data.size());
    *size = v->data.size();
    // Attributes are optional and written only on success, so a size query does not deliver them.
    if (attributes != nullptr) *attributes = v->attributes;
    return EFI_SUCCESS;
}

efi_status firmware::set_variable_service(const char16* name, const efi_guid_t* vendor, uint32_t attributes,
                                          uint64_t size, const void* data) {
    if (name == nullptr || vendor == nullptr) return EFI_INVALID_PARAMETER;
    const std::u16string n = wide_string(name, 1024);
    // A zero size or zero attributes means delete, and deleting a variable that does not exist
    // gives EFI_NOT_FOUND.
    if (size == 0 || attributes == 0) {
        for (auto it = runtime_.variables.begin(); it != runtime_.variables.end(); ++it) {
            if (it->name == n && same_guid(it->vendor, *vendor)) {
                // Erasing invalidates the iterator, so the loop must end here; set_variable keeps
                // one entry per name and vendor, so no second match is left behind.
                runtime_.variables.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The data is copied and replaces the old value entirely. The attribute bits are stored as
    // given, without being interpreted.
    set_variable(n, *vendor, attributes, std::vector<uint8_t>(bytes, bytes + size));
    return EFI_SUCCESS;
}

}  // namespace fakefw
