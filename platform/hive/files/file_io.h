// Whole reads and writes on file descriptors, retried on EINTR and short counts; errno tells
// why one failed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

bool ReadAllAt(int fd, unsigned char* data, std::size_t size, off_t at, std::size_t* got);
bool WriteAllAt(int fd, const unsigned char* data, std::size_t size, off_t at);
// The first size bytes of from into to, both at their start (to may be a memory file).
bool CopyFileStart(int from, int to, std::uint64_t size);

// The name hivex opens a descriptor by: the very file it holds, whatever its
// path names by now.
std::string NameOfDescriptor(int fd);

// The same file opened anew for reading and writing, through its descriptor's name: no path
// is looked up again. -1, with errno, where it can't be.
int ReopenForWriting(int fd);

// Empty, or why the file's own flags forbid changing it ("it is append-only (chattr +a)");
// a filesystem without such flags says nothing.
std::string WhyFlagsForbidChanges(int fd);

// The process holds this capability (CAP_FOWNER, CAP_SYS_ADMIN, ...) in its effective set.
bool HasCapability(int capability);

// The attributes that ntfs-3g keeps a file's NTFS security descriptor and attributes in; it
// does not list them, so a copy asks for them by name.
constexpr const char* kNtfsAttributes[] = {"system.ntfs_acl", "system.ntfs_attrib"};

// The extended attributes the file lists; a filesystem without them lists none. False, with
// errno, where the list can't be read.
bool ListExtendedAttributes(int fd, std::vector<std::string>* names);

// Both name one inode.
bool SameFile(const struct stat& a, const struct stat& b);

// The names in a directory held open, "." and ".." among them; empty when it can't be read.
std::vector<std::string> NamesIn(int directoryFd);
