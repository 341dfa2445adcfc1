/*
 * Runs the NTFS code in a forked child that has given up its rights, and drives it from the parent
 * over a socket pair. Start makes the channel and the child; the child closes other descriptors,
 * confines itself and then stays in Serve. Each public call of the parent becomes one or more
 * requests through Ask, strictly one reply per request, with the lengths announced in a fixed
 * header. Mount must come first, since the child answers other requests with ENXIO until a volume
 * is mounted. Once the channel fails, broken_ stays set and later calls fail at once.
 */
#include "platform/image/confined_volume.h"

#include <fcntl.h>
#include <grp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/hive/files/file_io.h"
#include "platform/hive/format/errno_text.h"

namespace {

// Sent as plain numbers. Both ends are the same program after a fork, so numbers and struct
// layouts agree without any conversion.
enum Op : std::uint32_t { kMount, kHibernation, kOpen, kRead, kWrite, kResize, kFlush, kUnmount };

// What a and b mean depends on op: offset and count for a read, offset alone for a write, the new
// size in a for a resize, and a nonzero for a read-only mount. payload is the number of bytes that
// follow.
struct Request {
    std::uint32_t op;
    std::int32_t file;
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t payload;
};

// text and payload are lengths of what follows, in that order. flags and value are reused: the
// file number and size after an open, the dirty mark and the refusal after a mount.
struct ReplyHeader {
    std::int32_t error;  // 0, or errno
    std::uint32_t flags;
    std::uint64_t value;
    std::uint64_t text;
    std::uint64_t payload;
};

// A piece of a file goes over the channel in one reply of at most this.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// Both sides use this limit: Serve cuts its text to it, and Ask takes anything longer as a broken
// channel.
constexpr std::uint64_t kLongestText = 64 * 1024;

// send may take only part of the data, so this goes on until all of it is out. MSG_NOSIGNAL turns
// a closed channel into an error instead of a SIGPIPE that would end the process. With size 0,
// data is not touched and may be null.
bool SendAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Succeeds only with the full size. A recv of 0 means the other end is closed and counts as
// failure, though errno says nothing then; Ask sets its own.
bool ReceiveAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The partition of the disk, as the volume's blocks.
class PartitionBlocks : public VolumeBlocks {
  public:
    PartitionBlocks(NbdDisk* disk, const Partition& partition)
        : disk_(disk), partition_(partition) {}
    std::uint64_t size() const override { return partition_.length; }
    bool Read(std::uint64_t offset, std::size_t count, unsigned char* out) override {
        return Inside(offset, count) && disk_->Read(partition_.offset + offset, count, out);
    }
    bool Write(std::uint64_t offset, std::size_t count, const unsigned char* data) override {
        return Inside(offset, count) && disk_->Write(partition_.offset + offset, count, data);
    }
    bool Flush() override { return disk_->Flush(); }

  private:
    bool Inside(std::uint64_t offset, std::size_t count) const {
        // Written as a subtraction because offset + count could overflow. With a length of 1000,
        // offset 900 and count 200, 200 is more than the 100 left and is refused.
        if (offset > partition_.length || count > partition_.length - offset) {
            errno = EINVAL;
            return false;
        }
        return true;
    }
    NbdDisk* disk_;
    Partition partition_;
};

// The child's side: requests served until the channel closes.
[[noreturn]] void Serve(int channel, NbdDisk* disk, const Partition& partition) {
    // Declared before volume, which keeps a pointer to it across requests.
    PartitionBlocks blocks(disk, partition);
    std::unique_ptr<NtfsVolume> volume;
    std::vector<unsigned char> buffer;
    for (;;) {
        Request request{};
        // The limit is tested before the buffer is sized by it. The child leaves through _exit, so
        // that exit handlers and stdio buffers copied from the parent don't run a second time.
        if (!ReceiveAll(channel, &request, sizeof request) || request.payload > kPiece) {
            ::_exit(0);
        }
        buffer.resize(static_cast<std::size_t>(request.payload));
        if (!ReceiveAll(channel, buffer.data(), buffer.size())) {
            ::_exit(0);
        }
        ReplyHeader reply{};
        std::string text;
        std::vector<unsigned char> out;
        // A failed call that left errno at 0 is reported as EIO, because an error of 0 would read
        // as success in the parent.
        const auto result = [&](bool done) { reply.error = done ? 0 : (errno != 0 ? errno : EIO); };
        errno = 0;
        if (request.op != kMount && volume == nullptr) {
            reply.error = ENXIO;
        } else {
            switch (request.op) {
                case kMount: {
                    MountRefusal refusal = MountRefusal::kNone;
                    // The old volume goes before the new one is mounted; the assignment alone
                    // would destroy it only afterwards, with both on the same blocks for a while.
                    volume.reset();
                    volume = NtfsVolume::Mount(&blocks, request.a != 0, &text, &refusal);
                    reply.error = volume ? 0 : EIO;
                    reply.value = static_cast<std::uint64_t>(refusal);
                    reply.flags = volume && volume->flaggedDirty() ? 1 : 0;
                    break;
                }
                case kHibernation:
                    // Here text is the answer and not an error message, so error stays 0.
                    text = volume->HibernationSign(std::string(buffer.begin(), buffer.end()));
                    break;
                case kOpen: {
                    std::uint64_t size = 0;
                    const int file = volume->Open(std::string(buffer.begin(), buffer.end()), &size);
                    result(file >= 0);
                    // The file number travels in flags and is turned back into an int by
                    // ConfinedVolume::Open. After a failure it means nothing, as error is set.
                    reply.flags = static_cast<std::uint32_t>(file);
                    reply.value = size;
                    break;
                }
                case kRead:
                    // The count asked for is cut to one piece, so the reply stays within what Ask
                    // accepts.
                    out.resize(
                        static_cast<std::size_t>(std::min<std::uint64_t>(request.b, kPiece)));
                    result(volume->Read(request.file, request.a, out.size(), out.data()));
                    if (reply.error != 0) {
                        out.clear();
                    }
                    break;
                case kWrite:
                    result(volume->Write(request.file, request.a, buffer.size(), buffer.data()));
                    break;
                case kResize:
                    result(volume->Resize(request.file, request.a));
                    break;
                case kFlush:
                    result(volume->Flush(request.file));
                    break;
                case kUnmount:
                    result(volume->Unmount(&text));
                    // Dropped even if the unmount failed; from here on, only a new mount is
                    // accepted.
                    volume.reset();
                    break;
                default:
                    reply.error = EINVAL;
            }
        }
        // A reason that the operation gave itself goes first; the volume's collected messages only
        // fill in when there is none.
        if (reply.error != 0 && text.empty() && volume != nullptr) {
            text = volume->TakeMessages();
        }
        if (text.size() > kLongestText) {
            text.resize(kLongestText);
        }
        reply.text = text.size();
        reply.payload = out.size();
        // Header, text, payload: Ask reads them in this order and takes the lengths from the
        // header.
        if (!SendAll(channel, &reply, sizeof reply) ||
            !SendAll(channel, text.data(), text.size()) ||
            !SendAll(channel, out.data(), out.size())) {
            ::_exit(0);
        }
    }
}

// Every descriptor but those in keep closed; the standard three on /dev/null.
void CloseAllBut(const std::vector<int>& keep) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (null >= 0 && std::find(keep.begin(), keep.end(), fd) == keep.end()) {
            ::dup2(null, fd);
        }
    }
    // With 4 and 6 kept, the loop closes 3 and 5 and close_range takes everything from 7 up. The
    // descriptor opened for /dev/null is closed on the way too, as its copies on 0 to 2 are
    // enough.
    int highest = 2;
    for (const int fd : keep) {
        highest = std::max(highest, fd);
    }
    for (int fd = 3; fd <= highest; ++fd) {
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) {
            ::close(fd);
        }
    }
    ::close_range(static_cast<unsigned>(highest + 1), ~0U, 0);
}

// What SCMP_A0() and the like make, without C's compound literals.
scmp_arg_cmp Argument(unsigned number, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    // For a masked comparison a is the mask and b the value expected under it; a plain comparison
    // uses only a.
    scmp_arg_cmp compare{};
    compare.arg = number;
    compare.op = op;
    compare.datum_a = a;
    compare.datum_b = b;
    return compare;
}

}  // namespace

// The order matters: the identity is changed while the calls for it are still permitted, and the
// filter comes last because it forbids them. On false the process may be left half confined, so a
// caller should not go on with its work.
bool ConfineThisProcess(const std::vector<int>& keep, std::string* reason) {
    // Root gives up its identity first: nobody, in no groups.
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        // Groups and group id go before the user id, since without root they could no longer be
        // changed. Real, effective and saved ids are all set, which leaves no way back.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            *reason = Failed("can't give up root", errno);
            return false;
        }
    }
    // The kernel takes a filter from an unprivileged process only with this set.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *reason = Failed("can't set no-new-privileges", errno);
        return false;
    }
    // The default for each call not allowed below is to kill the whole process with SIGSYS;
    // Stopped recognises that signal.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        *reason = "can't make a seccomp filter";
        return false;
    }
    int failed = 0;
    // Errors are gathered in failed and looked at once at the end, so one rule that can't be added
    // makes the whole confinement fail. Several rules for the same call add up: any one that
    // matches permits it.
    const auto allow = [&](int call, unsigned count = 0, scmp_arg_cmp rule = {}) {
        failed |= count == 0 ? seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0)
                             : seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, rule);
    };
    // I/O only on the descriptors kept: the NBD socket and the channel (libnbd closes the
    // socket when the server goes away).
    for (const int fd : keep) {
        for (const int call : {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev),
                               SCMP_SYS(recvfrom), SCMP_SYS(sendto), SCMP_SYS(recvmsg),
                               SCMP_SYS(sendmsg), SCMP_SYS(shutdown), SCMP_SYS(close)}) {
            // Argument 0 of each of these calls is the descriptor, so the same call on another
            // number is fatal.
            allow(call, 1, Argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
        }
    }
    // Waiting, memory, locks, time and leaving: calls permitted whatever their arguments. Code
    // added to the child that needs another call must get it listed here, or the child dies at
    // that call.
    for (const int call :
         {SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap),
          SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),
          SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
        allow(call);
    }
    // Memory, never executable.
    for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        // Argument 2 is the protection. Reading and writing, 1 | 2 = 3, has no bit in common with
        // PROT_EXEC, 4, and passes; 1 | 4 = 5 does not.
        allow(call, 1, Argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    }
    failed |= seccomp_load(filter);
    // Frees only the library's description; the filter loaded into the kernel stays.
    seccomp_release(filter);
    if (failed != 0) {
        *reason = "can't install the seccomp filter";
        return false;
    }
    return true;
}

struct ConfinedVolume::Reply {
    ReplyHeader header{};
    std::string text;
    std::vector<unsigned char> payload;
};

// Success means only that the child was started. If it can't confine itself, the parent learns of
// it at its first request.
std::unique_ptr<ConfinedVolume> ConfinedVolume::Start(NbdDisk* disk, const Partition& partition,
                                                      std::string* reason) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *reason = Failed("can't make a channel to the volume's reader", errno);
        return nullptr;
    }
    // Output still buffered at the fork would otherwise exist in both processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        *reason = Failed("can't start the volume's reader", errno);
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int channel = pair[1];
        const int nbd = disk->socket();
        // This also closes the child's copy of the parent's end, pair[0]. If it stayed open, the
        // child would not see the channel close and would wait on.
        CloseAllBut({channel, nbd});
        std::string ignored;
        // An unconfined child must not serve: it ends before it has read anything from the volume.
        if (!ConfineThisProcess({channel, nbd}, &ignored)) {
            ::_exit(127);
        }
        Serve(channel, disk, partition);
    }
    ::close(pair[1]);
    // The parent has closed its copy of the child's end, so its recv reports the end of the
    // channel when the child dies instead of waiting.
    std::unique_ptr<ConfinedVolume> volume(new ConfinedVolume());
    volume->child_ = child;
    volume->channel_ = pair[0];
    return volume;
}

// The channel must be closed before the wait, since that is what makes an idle child leave Serve.
// A broken one may be stuck somewhere else and is killed, so that the wait can end.
ConfinedVolume::~ConfinedVolume() {
    if (channel_ >= 0) {
        ::close(channel_);  // the child's next read ends it
    }
    if (child_ > 0) {
        if (broken_) {
            ::kill(child_, SIGKILL);
        }
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

// Called when the exchange with the child failed. It asks without waiting whether the child has
// ended, because a child that is alive but out of step would block the parent.
void ConfinedVolume::Stopped() {
    broken_ = true;
    int status = 0;
    if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
        // Already collected: the destructor must neither signal nor wait for a process number that
        // may belong to another process by then.
        child_ = -1;
        lastFailure_ =
            WIFSIGNALED(status)
                ? "the volume's reader was killed by signal " + std::to_string(WTERMSIG(status)) +
                      (WTERMSIG(status) == SIGSYS
                           ? " (a system call its confinement forbids: the volume may be "
                             "hostile)"
                           : "")
                : "the volume's reader stopped";
    } else {
        lastFailure_ = "the volume's reader stopped answering";
    }
}

// One request and its whole reply. False has two causes: the channel broke, and then broken_ is
// set and reply may be incomplete, or the child reported an error, and then the channel remains
// usable. errno is set in both cases.
bool ConfinedVolume::Ask(std::uint32_t op, std::int32_t file, std::uint64_t a, std::uint64_t b,
                         const unsigned char* payload, std::size_t size, Reply* reply) {
    if (broken_) {
        errno = EIO;
        return false;
    }
    const Request request{op, file, a, b, size};
    // The announced lengths are checked before the buffers below are sized by them, so a wrong
    // header can't make the parent allocate more than a piece and a longest text.
    if (!SendAll(channel_, &request, sizeof request) || !SendAll(channel_, payload, size) ||
        !ReceiveAll(channel_, &reply->header, sizeof reply->header) ||
        reply->header.text > kLongestText || reply->header.payload > kPiece) {
        Stopped();
        errno = EIO;
        return false;
    }
    reply->text.resize(static_cast<std::size_t>(reply->header.text));
    reply->payload.resize(static_cast<std::size_t>(reply->header.payload));
    if (!ReceiveAll(channel_, reply->text.data(), reply->text.size()) ||
        !ReceiveAll(channel_, reply->payload.data(), reply->payload.size())) {
        Stopped();
        errno = EIO;
        return false;
    }
    // Tested only after text and payload have been read; bytes left in the channel would be taken
    // for the next reply's header.
    if (reply->header.error != 0) {
        lastFailure_ = reply->text;
        errno = reply->header.error;
        return false;
    }
    return true;
}

ConfinedVolume::Mounted ConfinedVolume::Mount(bool readOnly, std::string* reason) {
    Reply reply;
    Mounted mounted;
    mounted.done = Ask(kMount, 0, readOnly ? 1 : 0, 0, nullptr, 0, &reply);
    if (!mounted.done) {
        *reason = broken_ ? lastFailure_ : reply.text;
        // The number comes from the child, so it is cast only if it is 0 to 2; anything else
        // becomes kOther.
        mounted.refusal = broken_ || reply.header.value > 2
                              ? MountRefusal::kOther
                              : static_cast<MountRefusal>(reply.header.value);
        return mounted;
    }
    mounted.refusal = MountRefusal::kNone;
    mounted.flaggedDirty = reply.header.flags != 0;
    return mounted;
}

std::string ConfinedVolume::HibernationSign(const std::string& volumeName) {
    Reply reply;
    const auto* name = reinterpret_cast<const unsigned char*>(volumeName.data());
    return Ask(kHibernation, 0, 0, 0, name, volumeName.size(), &reply) ? reply.text : std::string();
}

// The number returned is the child's and has a meaning only in requests to this same child. size
// is set on success alone.
int ConfinedVolume::Open(const std::string& path, std::uint64_t* size) {
    Reply reply;
    if (!Ask(kOpen, 0, 0, 0, reinterpret_cast<const unsigned char*>(path.data()), path.size(),
             &reply)) {
        return -1;
    }
    *size = reply.header.value;
    return static_cast<int>(reply.header.flags);
}

// Copies the file's first size bytes to the same offsets in fd. A size of 2.5 MiB takes three
// requests, of 1, 1 and 0.5 MiB; a size of 0 takes none and succeeds.
bool ConfinedVolume::ReadInto(int file, std::uint64_t size, int fd) {
    for (std::uint64_t at = 0; at < size;) {
        Reply reply;
        const std::uint64_t piece = std::min<std::uint64_t>(size - at, kPiece);
        if (!Ask(kRead, file, at, piece, nullptr, 0, &reply)) {
            return false;
        }
        // A shorter piece would leave a gap in the copy, as at moves on by the full piece.
        if (reply.payload.size() != piece) {
            lastFailure_ = "the volume's reader sent a short piece";
            errno = EIO;
            return false;
        }
        if (!WriteAllAt(fd, reply.payload.data(), reply.payload.size(), static_cast<off_t>(at))) {
            lastFailure_ = Failed("can't hold the file in memory", errno);
            return false;
        }
        at += piece;
    }
    return true;
}

// Split like a read, but with the data in the request. If a later piece fails, the earlier ones
// have been written already; nothing is taken back.
bool ConfinedVolume::Write(int file, std::uint64_t offset, std::size_t count,
                           const unsigned char* data) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(count - done, kPiece);
        Reply reply;
        if (!Ask(kWrite, file, offset + done, 0, data + done, piece, &reply)) {
            return false;
        }
        done += piece;
    }
    return true;
}

bool ConfinedVolume::Resize(int file, std::uint64_t size) {
    Reply reply;
    return Ask(kResize, file, size, 0, nullptr, 0, &reply);
}

bool ConfinedVolume::Flush(int file) {
    Reply reply;
    return Ask(kFlush, file, 0, 0, nullptr, 0, &reply);
}

// With a broken channel there may be no reply text, so the reason comes from what Stopped noted.
// The child itself goes on serving until the destructor closes the channel.
bool ConfinedVolume::Unmount(std::string* reason) {
    Reply reply;
    if (!Ask(kUnmount, 0, 0, 0, nullptr, 0, &reply)) {
        *reason = broken_ ? lastFailure_ : reply.text;
        return false;
    }
    return true;
}
