// The job's registry on the Win32 registry: the five ADVAPI32 calls, 8-bit variants.
#pragma once

#include "job/registry.h"

// Holds no state and tracks no keys, so whoever opens a key through it must also close it with
// CloseKey.
class Win32Registry : public Registry {
  public:
    RegStatus OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                      RegKey* result) override;
    // nameSize is overwritten by the call, so a loop over index must reset it to the buffer's
    // capacity each time.
    RegStatus EnumKey(RegKey key, std::uint32_t index, char* name,
                      std::uint32_t* nameSize) override;
    RegStatus QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                         unsigned char* data, std::uint32_t* dataSize) override;
    // For a string, dataSize counts bytes including the terminating NUL: "abc" is 4.
    RegStatus SetValue(RegKey key, const char* valueName, std::uint32_t type,
                       const unsigned char* data, std::uint32_t dataSize) override;
    RegStatus CloseKey(RegKey key) override;
};
