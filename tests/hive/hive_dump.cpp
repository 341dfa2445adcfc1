// Prints a value of a hive file exactly as stored: its type and every byte.
//   hive_dump HIVE KEY-PATH VALUE-NAME      (KEY-PATH below the hive's root, '\' separated)
// Output: "TYPE hex bytes", or "missing" (exit 1).
#include <hivex.h>

#include <cstdio>
#include <cstdlib>

#include "platform/hive/view/hive_registry.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: hive_dump HIVE KEY-PATH VALUE-NAME\n");
        return 2;
    }
    hive_h* hive = hivex_open(argv[1], 0);
    if (hive == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    const hive_node_h node = KeyAtPath(hive, argv[2]);
    const hive_value_h value = node != 0 ? hivex_node_get_value(hive, node, argv[3]) : 0;
    hive_type type;
    std::size_t size = 0;
    char* data = value != 0 ? hivex_value_value(hive, value, &type, &size) : nullptr;
    if (data == nullptr) {
        std::printf("missing\n");
        hivex_close(hive);
        return 1;
    }
    std::printf("%u", TypeNumber(type));  // any number a hive holds, not only the enumeration's
    for (std::size_t i = 0; i < size; ++i) {
        std::printf(" %02x", static_cast<unsigned char>(data[i]));
    }
    std::printf("\n");
    std::free(data);
    hivex_close(hive);
    return 0;
}
