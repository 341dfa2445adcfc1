// The one way an errno becomes words in the hive code: a failure that set no errno reads as
// an I/O error, never as "Success".
#pragma once

#include <string>

std::string ErrnoText(int error);

// "what: the errno's words".
std::string Failed(const std::string& what, int error);
