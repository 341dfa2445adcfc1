// The start-up's cutting of the command tail, on any command line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/command_tail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const char* text = line.c_str();  // ends at its first NUL, as a command line does
    const std::size_t length = std::char_traits<char>::length(text);
    const char* tail = CutCommandTail(text);
    // Always a suffix of the line, and never starting with a byte from 0x01 to 0x20.
    if (tail < text || tail > text + length) {
        std::abort();
    }
    const auto first = static_cast<unsigned char>(*tail);
    if (first >= 0x01 && first <= 0x20) {
        std::abort();
    }
    return 0;
}
