/*
 * Opens, writes and closes one file through handle_, where null means closed; Open closes an
 * earlier file first, so an object holds at most one handle.
 */
#include "platform/win32/win32_log_file.h"

#include <windows.h>

Win32LogFile::~Win32LogFile() {
    Close();
}

bool Win32LogFile::Open(const char* name) {
    Close();
    // Share mode 0 makes this fail while the file is open elsewhere; OPEN_ALWAYS creates a missing
    // file but does not truncate an existing one.
    const HANDLE file =
        CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = file;
    return true;
}

void Win32LogFile::WriteAtStart(const char* bytes, std::size_t count) {
    if (handle_ == nullptr) {
        return;
    }
    // The file was just opened: its position is the start.
    DWORD written = 0;
    WriteFile(handle_, bytes, static_cast<DWORD>(count), &written, nullptr);
}

void Win32LogFile::Close() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
        handle_ = nullptr;
    }
}
