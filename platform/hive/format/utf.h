// UTF-8 on the Linux side, UTF-16LE in the hive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Up to the first NUL unit (or the end); an odd last byte is dropped and broken surrogates
// become U+FFFD, so that whatever a hive holds reads back as valid text.
std::string Utf16LeToUtf8(const unsigned char* data, std::size_t size);

// Null for text that is not valid UTF-8: nothing is guessed into a hive.
std::optional<std::string> Utf8ToUtf16Le(const char* text, std::size_t size);

// Where text stops being valid UTF-8, or npos.
std::size_t FirstInvalidUtf8(const std::string& text);

// Text from a hive or a log as a terminal line may show it: C0 and C1 controls and DEL as
// \x1b or \u{9b}, and bytes that are not UTF-8 as \xff, so that no string a hive holds can
// move the cursor, retitle the window or fake a line. Everything else stays as it is.
std::string Visible(std::string_view text);
