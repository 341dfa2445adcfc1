#include "platform/image/nbd_disk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libnbd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

// By its absolute path: libnbd would otherwise look it up in PATH, which the caller controls.
constexpr char kQemuNbd[] = "/usr/bin/qemu-nbd";
// qemu-nbd takes requests of up to 32 MiB; smaller ones keep the buffers small.
constexpr std::size_t kLargestRequest = std::size_t{4} << 20;

// Every libnbd call made here, named once: the table's members and their lookup both come
// from this list.
// clang-format off
#define ADAPTERVALUE_LIBNBD_CALLS(CALL)                                                      \
    CALL(aio_get_fd) CALL(aio_is_closed) CALL(aio_is_dead) CALL(can_flush) CALL(close)       \
    CALL(connect_systemd_socket_activation) CALL(connect_uri) CALL(create) CALL(flush)       \
    CALL(get_block_size) CALL(get_errno) CALL(get_error) CALL(get_size) CALL(is_read_only)  \
    CALL(pread) CALL(pwrite) CALL(set_handle_name) CALL(set_uri_allow_local_file)           \
    CALL(shutdown)
// clang-format on

// libnbd is loaded when a disk is first opened, not at start: it brings GnuTLS, libxml2 and
// ICU, whose loading would cost every run of the command, --image or not, about 3 ms.
struct LibNbd {
#define ADAPTERVALUE_LIBNBD_MEMBER(name) decltype(&nbd_##name) name;
    ADAPTERVALUE_LIBNBD_CALLS(ADAPTERVALUE_LIBNBD_MEMBER)
#undef ADAPTERVALUE_LIBNBD_MEMBER
};

LibNbd& Library() {
    static LibNbd lib{};
    return lib;
}

const LibNbd& Nbd() {
    return Library();
}

template <typename Function>
bool Find(void* library, const char* symbol, Function* out) {
    *out = reinterpret_cast<Function>(::dlsym(library, symbol));
    return *out != nullptr;
}

bool Resolve(void* library, LibNbd* lib) {
    bool found = true;
#define ADAPTERVALUE_LIBNBD_FIND(name) found = found && Find(library, "nbd_" #name, &lib->name);
    ADAPTERVALUE_LIBNBD_CALLS(ADAPTERVALUE_LIBNBD_FIND)
#undef ADAPTERVALUE_LIBNBD_FIND
    return found;
}

#undef ADAPTERVALUE_LIBNBD_CALLS

// Empty, or why libnbd can't be used; tried once.
const std::string& LoadLibNbd() {
    static const std::string problem = [] {
        void* library = ::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* error = ::dlerror();
            return "disk images need libnbd, which can't be loaded (" +
                   std::string(error != nullptr ? error : "libnbd.so.0") + "): install libnbd0";
        }
        return Resolve(library, &Library())
                   ? std::string()
                   : std::string("disk images need libnbd 1.14 or later: install libnbd0");
    }();
    return problem;
}

nbd_handle* Handle(void* h) {
    return static_cast<nbd_handle*>(h);
}

// What a descriptor holds from its start, as one line: its lines joined, blank ones left out.
std::string OneLine(int fd) {
    std::string text;
    char piece[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, piece, sizeof piece, at);
        if (got <= 0 || text.size() > 64 * 1024) {
            break;
        }
        text.append(piece, static_cast<std::size_t>(got));
        at += got;
    }
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = text.substr(start, end - start);
        if (part.rfind("qemu-nbd: ", 0) == 0) {
            part.erase(0, 10);
        }
        if (!part.empty()) {
            line += (line.empty() ? "" : "; ") + part;
        }
        start = end + 1;
    }
    return line;
}

// Runs connect with this process's standard error on fd, so that what the server it starts
// says is kept (libnbd itself reports only a reset connection).
int WithStandardErrorIn(int fd, const std::function<int()>& connect) {
    const int kept = fd >= 0 ? ::fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
    if (kept >= 0) {
        ::dup2(fd, 2);
    }
    const int result = connect();
    const int error = errno;
    if (kept >= 0) {
        ::dup2(kept, 2);
        ::close(kept);
    }
    errno = error;
    return result;
}

// The errno of a failed request: ENOTCONN once the server is gone, whatever libnbd says of
// the requests after that.
int RequestError(nbd_handle* h) {
    if (Nbd().aio_is_dead(h) == 1 || Nbd().aio_is_closed(h) == 1) {
        return ENOTCONN;
    }
    return Nbd().get_errno() != 0 ? Nbd().get_errno() : EIO;
}

}  // namespace

bool NbdDisk::IsUri(const std::string& name) {
    return name.rfind("nbd://", 0) == 0 || name.rfind("nbd+unix://", 0) == 0 ||
           name.rfind("nbds://", 0) == 0 || name.rfind("nbds+unix://", 0) == 0;
}

std::unique_ptr<NbdDisk> NbdDisk::Connect(const std::string& name, bool readOnly,
                                          std::string* reason) {
    if (const std::string& problem = LoadLibNbd(); !problem.empty()) {
        *reason = problem;
        return nullptr;
    }
    std::unique_ptr<NbdDisk> disk(new NbdDisk());
    disk->name_ = name;
    disk->readOnly_ = readOnly;
    nbd_handle* h = Nbd().create();
    if (h == nullptr) {
        *reason = std::string("libnbd can't start: ") + Nbd().get_error();
        return nullptr;
    }
    disk->handle_ = h;
    Nbd().set_handle_name(h, "adaptervalue");
    int connected = 0;
    if (IsUri(name)) {
        // A URI names a server; it never makes libnbd open a local file or run a program.
        Nbd().set_uri_allow_local_file(h, false);
        connected = Nbd().connect_uri(h, name.c_str());
    } else {
        if (::access(kQemuNbd, X_OK) != 0) {
            *reason = std::string("disk images need qemu-nbd (") + kQemuNbd +
                      "), which is not installed here: install the package qemu-utils";
            return nullptr;
        }
        disk->serverErrors_ = ::memfd_create("adaptervalue-qemu-nbd", MFD_CLOEXEC);
        std::vector<std::string> words = {kQemuNbd, "--discard=ignore"};
        if (readOnly) {
            words.emplace_back("--read-only");
        }
        // A name that begins with a dash is still the image's.
        words.push_back(name.front() == '-' ? "./" + name : name);
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        connected = WithStandardErrorIn(disk->serverErrors_, [&] {
            return Nbd().connect_systemd_socket_activation(h, argv.data());
        });
    }
    if (connected != 0) {
        const std::string said = disk->serverErrors_ >= 0 ? OneLine(disk->serverErrors_) : "";
        if (said.find("lock") != std::string::npos) {
            *reason =
                "another program has the image open (qemu's image lock refused it: " + said + ")";
        } else if (!said.empty()) {
            *reason = "qemu-nbd can't serve it: " + said;
        } else {
            *reason = std::string("can't be reached over NBD: ") + Nbd().get_error();
        }
        return nullptr;
    }
    const std::int64_t size = Nbd().get_size(h);
    if (size < 0) {
        *reason = std::string("its size can't be read over NBD: ") + Nbd().get_error();
        return nullptr;
    }
    disk->size_ = static_cast<std::uint64_t>(size);
    const std::int64_t block = Nbd().get_block_size(h, LIBNBD_SIZE_MINIMUM);
    disk->block_ = block > 1 ? static_cast<std::uint64_t>(block) : 1;
    if (!readOnly && Nbd().is_read_only(h) == 1) {
        *reason = "its NBD server offers it read-only, so nothing can be written";
        return nullptr;
    }
    return disk;
}

NbdDisk::~NbdDisk() {
    if (handle_ != nullptr) {
        Nbd().close(Handle(handle_));  // stops the qemu-nbd it started, and waits for it
    }
    if (serverErrors_ >= 0) {
        ::close(serverErrors_);
    }
}

std::string NbdDisk::error() const {
    const char* error = Nbd().get_error();
    std::string line = error != nullptr ? error : "unknown error";
    const std::string said = serverErrors_ >= 0 ? OneLine(serverErrors_) : "";
    return said.empty() ? line : line + " (qemu-nbd: " + said + ")";
}

bool NbdDisk::Transfer(std::uint64_t offset, std::size_t count, unsigned char* in,
                       const unsigned char* out) {
    nbd_handle* h = Handle(handle_);
    if (offset > size_ || count > size_ - offset) {
        errno = EINVAL;
        return false;
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(count - done, kLargestRequest);
        const std::uint64_t at = offset + done;
        const int result = in != nullptr ? Nbd().pread(h, in + done, piece, at, 0)
                                         : Nbd().pwrite(h, out + done, piece, at, 0);
        if (result != 0) {
            errno = RequestError(h);
            return false;
        }
        done += piece;
    }
    return true;
}

bool NbdDisk::Read(std::uint64_t offset, std::size_t count, unsigned char* out) {
    const std::uint64_t start = offset / block_ * block_;
    const std::uint64_t end = (offset + count + block_ - 1) / block_ * block_;
    if (start == offset && end == offset + count) {
        return Transfer(offset, count, out, nullptr);
    }
    std::vector<unsigned char> bounce(static_cast<std::size_t>(end - start));
    if (!Transfer(start, bounce.size(), bounce.data(), nullptr)) {
        return false;
    }
    std::copy_n(bounce.begin() + static_cast<std::ptrdiff_t>(offset - start), count, out);
    return true;
}

bool NbdDisk::Write(std::uint64_t offset, std::size_t count, const unsigned char* data) {
    const std::uint64_t start = offset / block_ * block_;
    const std::uint64_t end = (offset + count + block_ - 1) / block_ * block_;
    if (start == offset && end == offset + count) {
        return Transfer(offset, count, nullptr, data);
    }
    // The blocks at the edges read, changed in the middle, and written whole.
    std::vector<unsigned char> bounce(static_cast<std::size_t>(end - start));
    if (!Transfer(start, static_cast<std::size_t>(block_), bounce.data(), nullptr) ||
        (end - start > block_ && !Transfer(end - block_, static_cast<std::size_t>(block_),
                                           bounce.data() + bounce.size() - block_, nullptr))) {
        return false;
    }
    std::copy_n(data, count, bounce.begin() + static_cast<std::ptrdiff_t>(offset - start));
    return Transfer(start, bounce.size(), nullptr, bounce.data());
}

bool NbdDisk::Flush() {
    if (Nbd().can_flush(Handle(handle_)) != 1) {
        return true;  // a server without flushes writes through
    }
    if (Nbd().flush(Handle(handle_), 0) != 0) {
        errno = RequestError(Handle(handle_));
        return false;
    }
    return true;
}

int NbdDisk::socket() const {
    return Nbd().aio_get_fd(Handle(handle_));
}

bool NbdDisk::Close(std::string* reason) {
    nbd_handle* h = Handle(handle_);
    handle_ = nullptr;
    bool closed = true;
    if (!readOnly_ && Nbd().can_flush(h) == 1 && Nbd().flush(h, 0) != 0) {
        *reason = "the image's last flush failed, so it may not hold what was written: " + error();
        closed = false;
    }
    Nbd().shutdown(h, 0);
    Nbd().close(h);
    return closed;
}
