// Text helpers of the fake firmware and its tests.
#include <cstdio>

#include "fake_firmware.h"

namespace fakefw {

using namespace efi;

// Joins surrogate pairs into one code point before encoding. A surrogate without its partner, also
// one at the very end, becomes U+FFFD, so the result is valid UTF-8 for any input.
std::string utf16_to_utf8(const std::u16string& s) {
    std::string out;
    // Appends one code point in one to four bytes, six bits per continuation byte: U+20AC becomes
    // e2 82 ac.
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const uint32_t u = s[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
            // For d83d de00 this is 0x10000 + 0xf400 + 0x200 = 0x1f600.
            put(0x10000 + ((u - 0xd800) << 10) + (s[i + 1] - 0xdc00u));
            // The low half is consumed with the high one; otherwise it would be seen again as
            // unpaired.
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            put(0xfffd);
        } else {
            put(u);
        }
    }
    return out;
}

// Expects well-formed UTF-8: the lead byte alone sets the sequence length, and continuation bytes
// are masked without being checked.
std::u16string utf8_to_utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1f;
            n = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0f;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        // The bound on i + k keeps a sequence cut off by the end of the string from reading past
        // it.
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3f);
        i += n;
        if (cp >= 0x10000) {
            // The inverse of the pair arithmetic above: 0x1f600 gives 0xd800 + 0x3d and 0xdc00 +
            // 0x200. The low half can use cp directly, as subtracting 0x10000 leaves the lower ten
            // bits unchanged.
            out += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string guid_text(const efi_guid_t& g) {
    char text[40];
    // The first three fields print as numbers and Data4 byte by byte in storage order. The 36
    // characters and the NUL fit in the buffer.
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace fakefw
