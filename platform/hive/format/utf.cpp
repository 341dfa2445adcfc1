/*
 * Converts text between little-endian UTF-16 and UTF-8 one code point at a time, and escapes text
 * for display. Reading UTF-16 is lenient and repairs what is broken; reading UTF-8 is strict and
 * stops at the first bad sequence. DecodeUtf8 is the one judge of valid UTF-8 for the conversion,
 * the search for a bad offset and the escaping, so the three agree. No state outlives a call.
 */
#include "platform/hive/format/utf.h"

#include <cstdio>

namespace {

// Expects a code point up to 0x10FFFF that is not a surrogate; nothing is checked here. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16Le(std::string& out, char32_t c) {
    auto unit = [&out](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    // Above 0xFFFF the value is split into two surrogates of 10 bits each. U+1F600 leaves 0xF600,
    // so the units are D83D and DE00, stored as 3D D8 00 DE.
    if (c >= 0x10000) {
        c -= 0x10000;
        unit(0xD800 + (c >> 10));
        unit(0xDC00 + (c & 0x3FF));
    } else {
        unit(c);
    }
}

}  // namespace

std::string Utf16LeToUtf8(const unsigned char* data, std::size_t size) {
    std::string out;
    const std::size_t units = size / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (c == 0) {
            break;
        }
        // The test on i + 1 keeps the read of the second unit inside the data when a high
        // surrogate comes last.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const char32_t low = static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
            if (low >= 0xDC00 && low < 0xE000) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is used up
                // here, so i moves on once more.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A joined pair is at least 0x10000 by now, so only a lone surrogate is caught. The unit
        // after a lone high one has not been consumed and gets its own turn.
        if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

namespace {

// The character that starts at i, and its length; false where no valid one does.
bool DecodeUtf8(const unsigned char* p, std::size_t size, std::size_t i, char32_t* c,
                std::size_t* length) {
    // The caller must keep i below size, since the lead byte is read before any bound is tested.
    const unsigned char lead = p[i];
    if (lead < 0x80) {
        *length = 1;
        *c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        *length = 2;
        *c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        *length = 3;
        *c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        *length = 4;
        *c = lead & 0x07;
    } else {
        // A continuation byte (80 to BF) or F8 to FF can't start a character.
        return false;
    }
    if (i + *length > size) {
        return false;
    }
    for (std::size_t k = 1; k < *length; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) {
            return false;
        }
        *c = (*c << 6) | (p[i + k] & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0 with
    // length 2, which is below 0x80 and so refused.
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong, out of range, or a surrogate: not UTF-8.
    return *c >= kSmallest[*length] && *c <= 0x10FFFF && !(*c >= 0xD800 && *c < 0xE000);
}

}  // namespace

std::optional<std::string> Utf8ToUtf16Le(const char* text, std::size_t size) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < size;) {
        char32_t c = 0;
        std::size_t length = 0;
        if (!DecodeUtf8(p, size, i, &c, &length)) {
            return std::nullopt;
        }
        AppendUtf16Le(out, c);
        i += length;
    }
    return out;
}

std::size_t FirstInvalidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = 0;
        if (!DecodeUtf8(p, text.size(), i, &c, &length)) {
            // This is the offset of the sequence's first byte, even if a later byte is the bad
            // one: 'a' followed by a lone C3 gives 1.
            return i;
        }
        i += length;
    }
    return std::string::npos;
}

std::string Visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = 0;
        char escaped[16];
        if (!DecodeUtf8(p, text.size(), i, &c, &length)) {
            // Only one byte is given up, so decoding can pick up again at the next: E2 82 41 comes
            // out as \xe2\x82A.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", p[i]);
            out += escaped;
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
            out += escaped;
        } else if (c >= 0x80 && c < 0xA0) {
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out.append(text.data() + i, length);
        }
        i += length;
    }
    return out;
}
