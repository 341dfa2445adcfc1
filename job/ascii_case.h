// Names and texts in the registry compare without regard to the case of ASCII letters only.
#pragma once

inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
