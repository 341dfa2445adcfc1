#include "framework/command_tail.h"

const char* CutCommandTail(const char* commandLine) {
    if (commandLine == nullptr) {
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(commandLine);
    if (*p == '"') {
        // Blanks inside the quotes belong to the name; a quote that never closes takes it all.
        ++p;
        while (*p != '\0' && *p != '"') {
            ++p;
        }
        if (*p == '"') {
            ++p;
        }
    } else {
        while (*p > ' ') {
            ++p;
        }
    }
    while (*p != '\0' && *p <= ' ') {
        ++p;
    }
    return reinterpret_cast<const char*>(p);
}
