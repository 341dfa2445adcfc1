// The registry as the job sees it: five calls with the Win32 meaning, status 0 for success.
// Backends: the Win32 registry, an offline hive, and an in-memory registry for tests.
#pragma once

#include <cstddef>
#include <cstdint>

struct RegKeyHandle;
using RegKey = RegKeyHandle*;
using RegStatus = std::int32_t;

// The predefined root the job searches; the value is Win32's own, sign-extended as it is there.
inline RegKey HkeyLocalMachine() {
    return reinterpret_cast<RegKey>(static_cast<std::intptr_t>(INT32_C(-2147483646)));
}

constexpr RegStatus kRegSuccess = 0;
constexpr RegStatus kRegFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
constexpr RegStatus kRegAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr RegStatus kRegInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr RegStatus kRegInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr RegStatus kRegMoreData = 234;         // ERROR_MORE_DATA
constexpr RegStatus kRegNoMoreItems = 259;      // ERROR_NO_MORE_ITEMS

constexpr std::uint32_t kKeyQueryValue = 0x0001;
constexpr std::uint32_t kKeySetValue = 0x0002;
constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr std::uint32_t kKeyRead = 0x20019;
constexpr std::uint32_t kKeyAllAccess = 0xF003F;

constexpr std::uint32_t kRegNone = 0;
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;

// Capacity of the job's name and data buffers; every call is told this size anew.
constexpr std::uint32_t kRegBufferSize = 256;

class Registry {
  public:
    virtual ~Registry() = default;

    // RegOpenKeyExA: subKey may hold several names separated by '\'.
    virtual RegStatus OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                              RegKey* result) = 0;
    // RegEnumKeyExA: *nameSize is the capacity in, the name's length without its NUL out.
    virtual RegStatus EnumKey(RegKey key, std::uint32_t index, char* name,
                              std::uint32_t* nameSize) = 0;
    // RegQueryValueExA: *dataSize is the capacity in, the data's length out (also on
    // kRegMoreData, where nothing is copied).
    virtual RegStatus QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                                 unsigned char* data, std::uint32_t* dataSize) = 0;
    // RegSetValueExA.
    virtual RegStatus SetValue(RegKey key, const char* valueName, std::uint32_t type,
                               const unsigned char* data, std::uint32_t dataSize) = 0;
    // RegCloseKey.
    virtual RegStatus CloseKey(RegKey key) = 0;
};
