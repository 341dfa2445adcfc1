/*
 * Reaches the SYSTEM hive of a Windows guest inside disk images through libguestfs, which is
 * loaded at run time so that the program starts without it. Open launches the appliance, picks an
 * installation, mounts its volumes and notes the names of the hive and its logs. Fetch copies
 * those files into a local directory, Io wraps a local save so that its writes, flushes and
 * replacement are repeated on the guest's files, and Shutdown tells whether the appliance stopped
 * well. Library calls go through the shared table g_api, usable only after LoadLibrary has
 * succeeded, which Open checks first.
 */
#include "platform/guestfs/guest_image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <guestfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/hive/files/file_io.h"
#include "platform/hive/files/hibernation.h"

namespace {

// libguestfs's calls, found in the library when an image is opened.
struct Api {
    // decltype takes the signature from guestfs.h without linking to the function. The name string
    // in LoadLibrary is matched to its field by hand; the compiler can't check that pair.
    decltype(&guestfs_create) create;
    decltype(&guestfs_close) close;
    decltype(&guestfs_last_error) lastError;
    decltype(&guestfs_set_error_handler) setErrorHandler;
    decltype(&guestfs_add_drive_opts_argv) addDrive;
    decltype(&guestfs_launch) launch;
    decltype(&guestfs_inspect_os) inspectOs;
    decltype(&guestfs_inspect_get_type) inspectType;
    decltype(&guestfs_inspect_get_product_name) inspectProduct;
    decltype(&guestfs_inspect_get_mountpoints) inspectMountpoints;
    decltype(&guestfs_inspect_get_windows_system_hive) inspectSystemHive;
    decltype(&guestfs_mount) mount;
    decltype(&guestfs_mount_ro) mountRo;
    decltype(&guestfs_case_sensitive_path) caseSensitivePath;
    decltype(&guestfs_exists) exists;
    decltype(&guestfs_is_file) isFile;
    decltype(&guestfs_download) download;
    decltype(&guestfs_upload) upload;
    decltype(&guestfs_pread) pread;
    decltype(&guestfs_pwrite) pwrite;
    decltype(&guestfs_truncate_size) truncateSize;
    decltype(&guestfs_sync) sync;
    decltype(&guestfs_mv) mv;
    decltype(&guestfs_shutdown) shutdown;
    decltype(&guestfs_ntfscat_i) ntfscat;
    decltype(&guestfs_filesize) filesize;
    decltype(&guestfs_getxattr) getxattr;
    decltype(&guestfs_setxattr) setxattr;
};

Api g_api;

// The address is stored even when null, and the result says whether the name was found. dlsym
// returns an untyped address, so the cast is right only when name and F belong together.
template <class F>
bool Find(void* library, const char* name, F* function) {
    *function = reinterpret_cast<F>(::dlsym(library, name));
    return *function != nullptr;
}

// The static's initialiser runs once per process, even when threads arrive together, and its
// result is kept: after a failed load, later calls return null without trying again.
void* LoadLibrary() {
    static void* const library = [] {
        void* handle = ::dlopen("libguestfs.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return static_cast<void*>(nullptr);
        }
        Api& a = g_api;
        // The chain stops at the first missing name, and a library that lacks even one counts as
        // not available. Entries filled before that point into a library that is then closed, so
        // g_api must not be used after a null result.
        const bool all =
            Find(handle, "guestfs_create", &a.create) && Find(handle, "guestfs_close", &a.close) &&
            Find(handle, "guestfs_last_error", &a.lastError) &&
            Find(handle, "guestfs_set_error_handler", &a.setErrorHandler) &&
            Find(handle, "guestfs_add_drive_opts_argv", &a.addDrive) &&
            Find(handle, "guestfs_launch", &a.launch) &&
            Find(handle, "guestfs_inspect_os", &a.inspectOs) &&
            Find(handle, "guestfs_inspect_get_type", &a.inspectType) &&
            Find(handle, "guestfs_inspect_get_product_name", &a.inspectProduct) &&
            Find(handle, "guestfs_inspect_get_mountpoints", &a.inspectMountpoints) &&
            Find(handle, "guestfs_inspect_get_windows_system_hive", &a.inspectSystemHive) &&
            Find(handle, "guestfs_mount", &a.mount) &&
            Find(handle, "guestfs_mount_ro", &a.mountRo) &&
            Find(handle, "guestfs_case_sensitive_path", &a.caseSensitivePath) &&
            Find(handle, "guestfs_exists", &a.exists) &&
            Find(handle, "guestfs_is_file", &a.isFile) &&
            Find(handle, "guestfs_download", &a.download) &&
            Find(handle, "guestfs_upload", &a.upload) && Find(handle, "guestfs_pread", &a.pread) &&
            Find(handle, "guestfs_pwrite", &a.pwrite) &&
            Find(handle, "guestfs_truncate_size", &a.truncateSize) &&
            Find(handle, "guestfs_sync", &a.sync) && Find(handle, "guestfs_mv", &a.mv) &&
            Find(handle, "guestfs_shutdown", &a.shutdown) &&
            Find(handle, "guestfs_ntfscat_i", &a.ntfscat) &&
            Find(handle, "guestfs_filesize", &a.filesize) &&
            Find(handle, "guestfs_getxattr", &a.getxattr) &&
            Find(handle, "guestfs_setxattr", &a.setxattr);
        if (!all) {
            ::dlclose(handle);
            return static_cast<void*>(nullptr);
        }
        return handle;
    }();
    return library;
}

guestfs_h* Handle(void* g) {
    return static_cast<guestfs_h*>(g);
}

// libguestfs's lists and strings are the caller's to free.
void FreeList(char** list) {
    // A null list, as a failed call returns, skips the loop, and free accepts null. The strings go
    // before the array that points to them.
    for (char** item = list; item != nullptr && *item != nullptr; ++item) {
        std::free(*item);
    }
    std::free(list);
}

// Copies a string the library allocated, then frees it. Null becomes empty, so callers treat a
// failed call and an empty answer alike.
std::string Take(char* text) {
    std::string taken = text != nullptr ? text : "";
    std::free(text);
    return taken;
}

// libguestfs can write at most a few MiB in one message.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

}  // namespace

bool ImageSupportAvailable() {
    return LoadLibrary() != nullptr;
}

std::unique_ptr<GuestImage> GuestImage::Open(const std::vector<std::string>& disks,
                                             const std::string& root, bool readOnly,
                                             std::string* reason) {
    if (LoadLibrary() == nullptr) {
        *reason =
            "disk images need libguestfs (libguestfs.so.0), which is not installed here: "
            "install the package libguestfs0, or mount the image and use --hive";
        return nullptr;
    }
    std::unique_ptr<GuestImage> image(new GuestImage());
    guestfs_h* g = g_api.create();
    if (g == nullptr) {
        *reason = "libguestfs can't start";
        return nullptr;
    }
    // From here the image owns the handle, so every early return below closes it through the
    // destructor.
    image->g_ = g;
    g_api.setErrorHandler(g, nullptr, nullptr);  // its errors come back in our lines
    for (const std::string& disk : disks) {
        struct guestfs_add_drive_opts_argv options {};
        // The library looks at readonly only when its bit is in the mask. The bit is set for
        // writable drives too, with the value 0.
        options.bitmask = GUESTFS_ADD_DRIVE_OPTS_READONLY_BITMASK;
        options.readonly = readOnly ? 1 : 0;
        if (g_api.addDrive(g, disk.c_str(), &options) != 0) {
            *reason = disk + ": " + image->Error();
            return nullptr;
        }
    }
    if (g_api.launch(g) != 0) {
        const std::string error = image->Error();
        *reason = error.find("lock") != std::string::npos
                      ? "another program has the image open for writing (qemu's image lock "
                        "refused it): " +
                            error
                      : "libguestfs's appliance can't start: " + error;
        return nullptr;
    }
    // The other inspect calls answer from what this one found, so it follows the launch and
    // precedes them. A failed inspection returns null and ends in the same message as an image
    // without Windows.
    char** found = g_api.inspectOs(g);
    std::vector<std::string> windows;
    for (char** item = found; item != nullptr && *item != nullptr; ++item) {
        if (Take(g_api.inspectType(g, *item)) == "windows") {
            windows.emplace_back(*item);
        }
    }
    FreeList(found);
    if (windows.empty()) {
        *reason = "no Windows installation found on the image";
        return nullptr;
    }
    // Without a root, a single installation is taken and several are refused with a list of them.
    // A root that is given must match a listed one exactly, even when the image holds just one.
    if (root.empty() && windows.size() > 1) {
        std::string listed;
        for (const std::string& each : windows) {
            listed += (listed.empty() ? "" : ", ") + each + " (" +
                      Take(g_api.inspectProduct(g, each.c_str())) + ")";
        }
        *reason = "the image holds " + std::to_string(windows.size()) +
                  " Windows installations; choose one with --root: " + listed;
        return nullptr;
    }
    image->root_ = root.empty() ? windows.front() : root;
    if (std::find(windows.begin(), windows.end(), image->root_) == windows.end()) {
        *reason = "--root " + root + " is no Windows installation on the image";
        return nullptr;
    }
    // Its volumes, the shortest mount point first.
    char** points = g_api.inspectMountpoints(g, image->root_.c_str());
    // The list alternates mount point and device, so it is walked two items at a time.
    std::vector<std::pair<std::string, std::string>> mounts;
    for (char** item = points; item != nullptr && item[0] != nullptr && item[1] != nullptr;
         item += 2) {
        mounts.emplace_back(item[0], item[1]);
    }
    FreeList(points);
    // A parent must be mounted before what lies inside it, and its path is always shorter: "/" has
    // 1 character, "/data" has 5. Points of equal length can't contain one another, so their order
    // is free.
    std::sort(mounts.begin(), mounts.end(),
              [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    for (const auto& [point, device] : mounts) {
        if (point == "/") {
            // Set before the next call, which reads systemVolume_ to know the device.
            image->systemVolume_ = device;
            image->fastStartup_ = image->LogFileKeptForFastRestart();  // read while unmounted
        }
        int mounted = readOnly ? g_api.mountRo(g, device.c_str(), point.c_str())
                               : g_api.mount(g, device.c_str(), point.c_str());
        // A volume that mounts only read-only (a hibernated NTFS) is still looked at, so that
        // the user hears why.
        if (mounted != 0 && !readOnly) {
            // Taken before the second attempt, whose own failure would replace it as the last
            // error. When the retry works, Open goes on and readOnlyBecause_ keeps this reason;
            // with several such volumes, the last one's stays.
            const std::string error = image->Error();
            mounted = g_api.mountRo(g, device.c_str(), point.c_str());
            if (mounted == 0) {
                image->readOnlyBecause_ = device + " can be mounted only read-only: " + error;
            }
        }
        if (mounted != 0) {
            *reason = "its volume " + device + " can't be mounted: " + image->Error();
            return nullptr;
        }
    }
    image->hive_ = Take(g_api.inspectSystemHive(g, image->root_.c_str()));
    if (image->hive_.empty()) {
        *reason = "the Windows installation " + image->root_ + " has no SYSTEM hive";
        return nullptr;
    }
    // In /Windows/System32/config/SYSTEM the last slash is at 24, so the first 24 characters are
    // the directory and SYSTEM is the name. Fetch and Remote join them again with a slash.
    const std::size_t slash = image->hive_.rfind('/');
    image->hiveDirectory_ = image->hive_.substr(0, slash);
    const std::string name = image->hive_.substr(slash + 1);
    image->names_.push_back(name);
    for (const char* suffix : {".LOG1", ".LOG2"}) {
        const std::string log = Take(g_api.caseSensitivePath(g, (image->hive_ + suffix).c_str()));
        // A failed check gives -1, so only an exact 1 lists the log. Its path can be cut at the
        // hive's slash because both lie in one directory, and the name keeps the guest's own
        // letter case.
        if (!log.empty() && g_api.exists(g, log.c_str()) == 1) {
            image->names_.push_back(log.substr(slash + 1));
        }
    }
    return image;
}

GuestImage::~GuestImage() {
    if (g_ != nullptr) {
        g_api.close(Handle(g_));
    }
}

// The library keeps only the latest error of a handle, so this has to be called before the next
// call that may fail.
std::string GuestImage::Error() const {
    const char* error = g_ != nullptr ? g_api.lastError(Handle(g_)) : nullptr;
    return error != nullptr ? error : "unknown error";
}

std::string GuestImage::Remote(const std::string& name) const {
    return hiveDirectory_ + "/" + name;
}

// An empty result means that neither sign was found. The $LogFile answer is the one Open stored,
// because the volume is mounted by now.
std::string GuestImage::Hibernated() {
    guestfs_h* g = Handle(g_);
    const std::string hiberfil = Take(g_api.caseSensitivePath(g, "/hiberfil.sys"));
    if (!hiberfil.empty() && g_api.isFile(g, hiberfil.c_str()) == 1) {
        const std::int64_t size = g_api.filesize(g, hiberfil.c_str());
        std::size_t got = 0;
        // A file under 4 bytes is not read: magic stays empty and the size is judged with it. The
        // buffer is taken by the count in got, not up to a NUL. A size of -1, from a failed call,
        // skips the test below.
        char* start = size >= 4 ? g_api.pread(g, hiberfil.c_str(), 4, 0, &got) : nullptr;
        const std::string magic = start != nullptr ? std::string(start, got) : std::string();
        std::free(start);
        if (size >= 0 &&
            HiberfilShowsHibernation(reinterpret_cast<const unsigned char*>(magic.data()),
                                     magic.size(), static_cast<unsigned long long>(size))) {
            return HibernatedLine(
                hiberfil + (size < 4096 ? " is shorter than 4096 bytes" : " begins with " + magic));
        }
    }
    if (fastStartup_) {
        return HibernatedLine("the $LogFile of " + systemVolume_ +
                              " is of version 2.0, kept for a fast restart");
    }
    return {};
}

// Any failure on the way, from the temporary file to a short read, gives false, so true rests on
// bytes really read. The library fills the file by its name, while the bytes are read back through
// fd.
bool GuestImage::LogFileKeptForFastRestart() {
    // $LogFile (inode 2) of version 2.0: Windows kept the volume's metadata for a fast restart.
    char name[] = "/tmp/adaptervalue-logfile-XXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char page[32] = {};
    std::size_t got = 0;
    const bool read = g_api.ntfscat(Handle(g_), systemVolume_.c_str(), 2, name) == 0 &&
                      ReadAllAt(fd, page, sizeof page, 0, &got) && got == sizeof page;
    ::close(fd);
    ::unlink(name);
    // The numbers are little-endian: bytes 28 and 29 holding 02 00 give 2, and bytes 26 and 27
    // holding 00 00 give 0. Testing read first keeps an unfilled page from being judged.
    return read && std::memcmp(page, "RSTR", 4) == 0 && (page[26] | (page[27] << 8)) == 0 &&
           (page[28] | (page[29] << 8)) == 2;
}

// Stops at the first file that fails; those already downloaded stay in the directory.
bool GuestImage::Fetch(const std::string& directory, std::string* reason) {
    for (const std::string& name : names_) {
        if (g_api.download(Handle(g_), Remote(name).c_str(), (directory + "/" + name).c_str()) !=
            0) {
            *reason = Remote(name) + " can't be read from the image: " + Error();
            return false;
        }
    }
    return true;
}

bool GuestImage::WriteRemote(const std::string& remote, const unsigned char* data, std::size_t size,
                             std::uint64_t at) {
    // With 2.5 MiB the pieces are 1, 1 and 0.5 MiB, each at its own offset past at. A short write
    // counts as a failure and leaves earlier pieces in the guest's file. Size 0 succeeds without a
    // call.
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, kWritePiece);
        if (g_api.pwrite(Handle(g_), remote.c_str(), reinterpret_cast<const char*>(data + done),
                         piece, static_cast<std::int64_t>(at + done)) != static_cast<int>(piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

// The layer and the SaveIo it returns hold a plain pointer to this image, so the image must
// outlive both. The directory and the local calls are copied in.
SaveIoLayer GuestImage::Io(const std::string& directory) {
    return [this, directory](const SaveIo& local) {
        // The library's text is saved for the user, and errno is set after that call so that
        // nothing in it can change the EIO the caller sees. A local failure doesn't come here and
        // keeps its own errno.
        const auto failed = [this] {
            lastFailure_ = Error();
            errno = EIO;
            return false;
        };
        // Each file's role names its file in the guest: the hive, and the log it is saved under.
        const SaveNames* names = local.names;
        // The names are read through the pointer at each call, so they must live as long as the
        // returned SaveIo.
        const auto remote = [this, names](SaveFile file) {
            return Remote(file == SaveFile::kHive ? names->hive : names->log);
        };
        SaveIo io = local;
        io.inPlace.write = [=](SaveFile file, const unsigned char* data, std::size_t size,
                               std::uint64_t at) {
            // The local file goes first, and && stops there when it fails, so the guest's file is
            // not touched by a step that failed locally.
            return local.inPlace.write(file, data, size, at) &&
                   (WriteRemote(remote(file), data, size, at) ? true : failed());
        };
        io.inPlace.truncate = [=](SaveFile file, std::uint64_t size) {
            return local.inPlace.truncate(file, size) &&
                   (g_api.truncateSize(Handle(g_), remote(file).c_str(),
                                       static_cast<std::int64_t>(size)) == 0
                        ? true
                        : failed());
        };
        // Every flush of the protocol is a sync of the whole image.
        io.inPlace.flush = [=](SaveFile file) {
            return local.inPlace.flush(file) && (g_api.sync(Handle(g_)) == 0 ? true : failed());
        };
        io.inPlace.dataFlush = [=](SaveFile file) {
            return local.inPlace.dataFlush(file) && (g_api.sync(Handle(g_)) == 0 ? true : failed());
        };
        // Here the guest goes first: the upload needs the new file under its local name, and a
        // failure on the image returns before the local hive is replaced.
        io.replaceHive = [=] {
            guestfs_h* g = Handle(g_);
            const std::string made = directory + "/" + names->newFile;
            const std::string remoteNew = Remote(names->newFile);
            const std::string remoteHive = Remote(names->hive);
            if (g_api.upload(g, made.c_str(), remoteNew.c_str()) != 0) {
                return failed();
            }
            // The new file keeps the hive's NTFS security descriptor and attributes.
            for (const char* attribute : kNtfsAttributes) {
                std::size_t size = 0;
                char* value = g_api.getxattr(g, remoteHive.c_str(), attribute, &size);
                if (value == nullptr) {
                    continue;  // not kept on this volume
                }
                const int set =
                    g_api.setxattr(g, attribute, value, static_cast<int>(size), remoteNew.c_str());
                std::free(value);
                // libguestfs passes an attribute's value as text, so a binary one can't be set:
                // the new file then has what its directory gives new files, and the user hears
                // so.
                if (set != 0) {
                    // A lost attribute is only a warning: the loop goes on and the replacement
                    // still takes place.
                    warnings_.push_back("the new hive on the image has the " +
                                        std::string(attribute) +
                                        " its directory gives new files, not the old hive's "
                                        "(libguestfs can't set it: " +
                                        Error() + ")");
                }
            }
            // The first sync puts the new file's contents on the disk before the rename gives them
            // the hive's name; the second makes the rename itself last. A failure of the first
            // leaves the old hive in place.
            if (g_api.sync(g) != 0 || g_api.mv(g, remoteNew.c_str(), remoteHive.c_str()) != 0 ||
                g_api.sync(g) != 0) {
                return failed();
            }
            return local.replaceHive();
        };
        io.flushDirectory = [=] {
            return local.flushDirectory() && (g_api.sync(Handle(g_)) == 0 ? true : failed());
        };
        return io;
    };
}

// Call this after the last save step: the destructor's close returns nothing, so a failed shutdown
// can be reported only here. The handle itself is still closed by the destructor.
bool GuestImage::Shutdown(std::string* reason) {
    if (g_api.shutdown(Handle(g_)) != 0) {
        *reason =
            "libguestfs's appliance did not shut down cleanly, so the image may not hold "
            "the change: " +
            Error();
        return false;
    }
    return true;
}
