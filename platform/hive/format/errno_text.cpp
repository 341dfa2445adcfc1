/*
 * Words an errno through strerror, with 0 turned into EIO first.
 */
#include "platform/hive/format/errno_text.h"

#include <cerrno>
#include <cstring>

std::string ErrnoText(int error) {
    return std::strerror(error != 0 ? error : EIO);
}

std::string Failed(const std::string& what, int error) {
    return what + ": " + ErrnoText(error);
}
