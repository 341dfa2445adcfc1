// Starts a program with a command line taken byte for byte from a file, so that quotes,
// double blanks and tabs reach it unchanged, and fails when it does not end by itself.
//   launcher PROGRAM COMMAND-LINE-FILE TIMEOUT-MS
// Exit status: the program's own; 124 when it had to be stopped; 125 for a launcher error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: launcher PROGRAM COMMAND-LINE-FILE TIMEOUT-MS\n");
        return 125;
    }
    std::FILE* file = std::fopen(argv[2], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "launcher: can't read %s\n", argv[2]);
        return 125;
    }
    std::string commandLine;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) != 0;) {
        commandLine.append(buffer, n);
    }
    std::fclose(file);
    const DWORD timeout = std::strtoul(argv[3], nullptr, 10);

    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR before the child ran anything.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        std::string writable = commandLine;
        started = CreateProcessA(argv[1], writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    if (!started) {
        std::fprintf(stderr, "launcher: can't start %s (error %lu)\n", argv[1], GetLastError());
        return 125;
    }
    int status;
    if (WaitForSingleObject(process.hProcess, timeout) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 124);
        WaitForSingleObject(process.hProcess, INFINITE);
        std::fprintf(stderr, "launcher: %s did not end within %lu ms\n", argv[1], timeout);
        status = 124;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        status = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}
