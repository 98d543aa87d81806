// The fake firmware's console: ConOut's OutputString and ConIn's keys.
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

efi_status EFIAPI n_output_string(efi_simple_text_output_protocol_64_t* self, const char16* s) {
    FAULT_POINT(OutputString);
    return active().output_string(addr(self), s);
}
efi_status EFIAPI n_read_key_stroke(efi_simple_text_input_protocol_64_t* self, efi_input_key_t* key) {
    FAULT_POINT(ReadKeyStroke);
    return active().read_key_stroke(addr(self), key);
}
efi_status c32_output_string(firmware& fw, const uint32_t* w) {
    return fw.output_string(w[0], static_cast<const char16*>(p32(w[1])));
}
efi_status c32_read_key_stroke(firmware& fw, const uint32_t* w) {
    return fw.read_key_stroke(w[0], static_cast<efi_input_key_t*>(p32(w[1])));
}

}  // namespace

FAKEFW_ENTRY(OutputString, n_output_string, c32_output_string);
FAKEFW_ENTRY(ReadKeyStroke, n_read_key_stroke, c32_read_key_stroke);

efi_status firmware::output_string(uint64_t self, const char16* s) {
    if (self != con_out_) misused("OutputString with another This");
    std::u16string text;
    for (size_t i = 0; s[i] != 0; ++i) {
        // The terminator is tested first, so 65536 units followed by a zero pass; one more unit is
        // reported and the text is kept, cut at 65536.
        if (i == 1u << 16) {
            misused("OutputString without a terminator");
            break;
        }
        text.push_back(s[i]);
    }
    console_.output.push_back(text);
    return EFI_SUCCESS;
}

std::string firmware::console_text() const {
    std::string all;
    // Each call's text is converted by itself, so a surrogate pair split over two calls comes out
    // as two replacement characters.
    for (const auto& s : console_.output) all += utf16_to_utf8(s);
    return all;
}

void firmware::queue_key(efi_input_key_t key, uint64_t after_us) {
    // The clock counts 100 ns units, so 5 us from now adds 50. Keys stay in queuing order: one
    // with an earlier time behind the front waits for it.
    console_.keys.push_back({key, boot_.clock_100ns + after_us * 10});
}

efi_status firmware::read_key_stroke(uint64_t self, efi_input_key_t* key) {
    if (self != con_in_) misused("ReadKeyStroke with another This");
    // A key queued for later counts as not ready until the fake clock reaches its time; *key is
    // not written then.
    if (console_.keys.empty() || console_.keys.front().at_100ns > boot_.clock_100ns) return EFI_NOT_READY;
    *key = console_.keys.front().key;
    console_.keys.erase(console_.keys.begin());
    return EFI_SUCCESS;
}

// Clears the table's pointer alone; con_in_ keeps its value.
void firmware::remove_con_in() {
    if (form_ == form::native)
        at<efi_system_table_64_t>(system_table_)->ConIn = 0;
    else
        at<efi_system_table_32_t>(system_table_)->ConIn = 0;
}

}  // namespace fakefw
