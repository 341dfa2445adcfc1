// Prints a registry value exactly as the 8-bit query returns it: its type and every byte.
//   regdump KEY-UNDER-HKLM VALUE-NAME
// Output: "TYPE hex bytes", or "missing" (exit 1) when the value or key is not there.
#include <windows.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: regdump KEY-UNDER-HKLM VALUE-NAME\n");
        return 2;
    }
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, argv[1], 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        std::printf("missing\n");
        return 1;
    }
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, argv[2], nullptr, &type, nullptr, &size);
    std::vector<unsigned char> data(size + 1);
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExA(key, argv[2], nullptr, &type, data.data(), &size);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        std::printf("missing\n");
        return 1;
    }
    std::printf("%lu", type);
    for (DWORD i = 0; i < size; ++i) {
        std::printf(" %02x", data[i]);
    }
    std::printf("\n");
    return 0;
}
