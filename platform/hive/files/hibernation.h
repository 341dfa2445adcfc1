// A Windows that was hibernated, or shut down with Fast Startup, resumes with its old registry
// in memory and writes it back over any change: its volume must not be changed now. On a
// local hive, the volume is the one whose Windows/System32/config/SYSTEM the hive is.
#pragma once

#include <string>

// The hibernation file's signs (ntfs-3g's): a hiberfil.sys that begins with HIBR or hibr, or
// one shorter than 4096 bytes.
bool HiberfilShowsHibernation(const unsigned char* start, std::size_t got, unsigned long long size);

// What to tell the user, given the file that shows it.
std::string HibernatedLine(const std::string& shownBy);

// Empty, or what shows hibernation ("/mnt/hiberfil.sys begins with HIBR"), for the hive whose
// directory is open as hiveDirectoryFd and whose path, every link resolved, is
// resolvedHivePath; a hive that is not a volume's Windows/System32/config/SYSTEM, or a volume
// without hiberfil.sys, shows nothing.
std::string HibernationSign(int hiveDirectoryFd, const std::string& resolvedHivePath);

// A listing's warning, given the file that shows it.
std::string HibernatedWarning(const std::string& shownBy);
