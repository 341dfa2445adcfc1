/*
 * Forwards registry calls to ADVAPI32 and returns the Win32 status unchanged. Keys travel as
 * RegKey values that Native casts back to HKEY, and sizes pass through DWORD locals, since DWORD
 * and std::uint32_t are distinct types whose pointers don't convert.
 */
#include "platform/win32/win32_registry.h"

#include <windows.h>

// Access masks and value types are passed on untranslated, so a differing constant has to stop the
// build.
static_assert(kKeyRead == KEY_READ && kKeyAllAccess == KEY_ALL_ACCESS && kRegSz == REG_SZ,
              "the job's registry constants are Win32's own");

namespace {

HKEY Native(RegKey key) {
    return reinterpret_cast<HKEY>(key);
}

}  // namespace

RegStatus Win32Registry::OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                                 RegKey* result) {
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExA(Native(parent), subKey, 0, access, &opened);
    // A failed open leaves the caller's *result as it was.
    if (status == ERROR_SUCCESS) {
        *result = reinterpret_cast<RegKey>(opened);
    }
    return status;
}

RegStatus Win32Registry::EnumKey(RegKey key, std::uint32_t index, char* name,
                                 std::uint32_t* nameSize) {
    // Capacity in characters with the NUL goes in, the length without it comes out: a 256-byte
    // buffer receiving "SOFTWARE" turns 256 into 8.
    DWORD size = *nameSize;
    FILETIME lastWrite;
    const LONG status =
        RegEnumKeyExA(Native(key), index, name, &size, nullptr, nullptr, nullptr, &lastWrite);
    *nameSize = size;
    return status;
}

RegStatus Win32Registry::QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                                    unsigned char* data, std::uint32_t* dataSize) {
    DWORD size = *dataSize;
    DWORD valueType = 0;
    // When data is too small this gives ERROR_MORE_DATA and size becomes the bytes needed, which
    // the caller gets because it is copied back whatever the status.
    const LONG status = RegQueryValueExA(Native(key), valueName, nullptr, &valueType, data, &size);
    *dataSize = size;
    if (type != nullptr) {
        *type = valueType;
    }
    return status;
}

RegStatus Win32Registry::SetValue(RegKey key, const char* valueName, std::uint32_t type,
                                  const unsigned char* data, std::uint32_t dataSize) {
    return RegSetValueExA(Native(key), valueName, 0, type, data, dataSize);
}

RegStatus Win32Registry::CloseKey(RegKey key) {
    return RegCloseKey(Native(key));
}
