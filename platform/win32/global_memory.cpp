/*
 * Duplicates a string with GlobalAlloc and frees it with GlobalFree; GMEM_FIXED makes the handle
 * the pointer itself, so no lock is needed.
 */
#include "platform/win32/global_memory.h"

#include <windows.h>

#include <cstring>

char* AllocateWorkingCopy(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(GlobalAlloc(GMEM_FIXED, size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

void GlobalMemory::Release(char* copy) {
    GlobalFree(copy);
}
