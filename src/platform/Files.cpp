/*
 * Wraps POSIX file calls so that interrupted and short transfers are hidden from callers and
 * errors come back as return values. A replacement goes through a temporary name beside the
 * target, writeAll, fsync and a rename; the pid in that name later lets the clean-up tell
 * abandoned files from live ones. Reading opens first and then checks the descriptor, so the file
 * that was checked is the one that is read. FileWatermark stands apart: one mutex guards its mark
 * and closed flag, and changes to them wake the waiting readers.
 */
#include "platform/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string folderOf(const std::string& path)
{
    // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be
    // opened as a folder.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name no other replacement in this or another process uses at the same moment.
int createTemporary(const std::string& path, std::string& tempPath, unsigned mode)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        // O_EXCL makes the claim on the name atomic. A name already taken leads to the next
        // counter value; another error, such as a missing folder, would repeat and is returned at
        // once.
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The pid of a temporary name of createTemporary's for base ("<base>.tmp.<pid>.<n>"), 0 when
// name is not one.
pid_t temporaryOwner(std::string_view name, std::string_view base)
{
    const std::string_view marker = ".tmp.";
    // The length test leaves at least one character behind the marker. For base "a.zip", the name
    // "a.zip.tmp.1234.7" leaves "1234.7", which gives pid 1234.
    if (name.size() <= base.size() + marker.size() || name.substr(0, base.size()) != base ||
        name.substr(base.size(), marker.size()) != marker)
        return 0;
    name.remove_prefix(base.size() + marker.size());
    const auto dot = name.find('.');
    // At most nine digits keep the pid within 999999999, which fits a 32-bit pid_t and cannot make
    // stol throw.
    if (dot == std::string_view::npos || dot == 0 || dot > 9 || dot + 1 == name.size())
        return 0;
    const auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(name.substr(0, dot)) || !digits(name.substr(dot + 1)))
        return 0;
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dot))));
}

}  // namespace

size_t removeFilesIn(const std::string& folder, const std::function<bool(const std::string& name)>& matches)
{
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return 0;
    DIR* listing = ::fdopendir(folderFd);
    // Once fdopendir succeeds, the listing owns the descriptor and closedir closes it; only on
    // failure must it be closed here.
    if (!listing) {
        ::close(folderFd);
        return 0;
    }
    // Names first, removals after: a folder changed while it is read may list a name twice or not
    // at all.
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(listing)) {
        if (matches(item->d_name))
            names.emplace_back(item->d_name);
    }
    size_t removed = 0;
    for (const auto& name : names) {
        // The type is looked up without following links, relative to the open folder, so a rename
        // of the folder meanwhile does not matter. This also drops "." and "..", which matches
        // gets to see too.
        struct stat info {};
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            ::unlinkat(folderFd, name.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

size_t removeReplacementLeftovers(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return removeFilesIn(folderOf(path), [&base](const std::string& name) {
        const pid_t owner = temporaryOwner(name, base);
        // Signal 0 sends nothing and only tests for the process. ESRCH alone proves that it is
        // gone: EPERM means that it runs under another user, so its file stays.
        return owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH;
    });
}

bool replaceFileAtomically(const std::string& path, std::string_view data, FileReplaceFailure* failure, unsigned mode)
{
    auto fail = [&](FileReplaceFailure why) {
        if (failure)
            *failure = why;
        return false;
    };
    std::string tempPath;
    const int fd = createTemporary(path, tempPath, mode);
    if (fd < 0)
        return fail(FileReplaceFailure::CannotCreate);

    bool written = writeAll(fd, data) && ::fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write, and its own
    // error still counts as a failure.
    written = ::close(fd) == 0 && written;
    // The temporary file is in the target's folder, so the rename stays within one file system,
    // where it swaps the name in one step.
    if (!written || ::rename(tempPath.c_str(), path.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return fail(FileReplaceFailure::CannotWrite);
    }

    // The rename is only durable once the folder is on the disk too. Some file systems refuse
    // to flush a folder; the file has been replaced either way.
    const int dirFd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    if (failure)
        *failure = FileReplaceFailure::None;
    return true;
}

std::string FileReadResult::reason() const
{
    switch (failure) {
    case FileReadFailure::None:
        return {};
    case FileReadFailure::Missing:
        return "does not exist";
    case FileReadFailure::NotRegular:
        return "is not a regular file";
    case FileReadFailure::TooLarge:
        return "is too large";
    case FileReadFailure::Unreadable:
        break;
    }
    // Reached for Unreadable only; it relies on error holding the errno saved at the failing call.
    return std::string("cannot be read: ") + std::strerror(error);
}

FileReadResult readRegularFile(const std::string& path, size_t maxBytes)
{
    FileReadResult result;
    auto fail = [&](FileReadFailure why, int error) {
        result.failure = why;
        result.error = error;
        result.content.clear();
        return std::move(result);
    };
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied before anything else runs, because the close calls on the failure paths
        // may overwrite it.
        const int error = errno;
        return fail(error == ENOENT || error == ENOTDIR ? FileReadFailure::Missing : FileReadFailure::Unreadable,
                    error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(FileReadFailure::Unreadable, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(FileReadFailure::NotRegular, S_ISDIR(info.st_mode) ? EISDIR : 0);
    }
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        ::close(fd);
        return fail(FileReadFailure::TooLarge, 0);
    }
    // One byte more than the limit allows shows a file that grew meanwhile.
    result.content.resize(static_cast<size_t>(info.st_size) + 1);
    size_t got = 0;
    for (;;) {
        // A file of 10 bytes gets a buffer of 11, so the read after the tenth byte returns 0 and
        // ends the loop. If the file grew, the full buffer doubles to 22, 44 and so on, up to
        // maxBytes + 1; filling even that proves the file too large.
        if (got == result.content.size()) {
            if (result.content.size() > maxBytes) {
                ::close(fd);
                return fail(FileReadFailure::TooLarge, 0);
            }
            result.content.resize(std::min(maxBytes + 1, result.content.size() * 2));
        }
        const ssize_t n = ::read(fd, result.content.data() + got, result.content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(FileReadFailure::Unreadable, error);
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > maxBytes)
        return fail(FileReadFailure::TooLarge, 0);
    // Cuts off the spare room, and also the zero bytes left if the file shrank after fstat.
    result.content.resize(got);
    return result;
}

bool syncFileSystemOf(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The folder's descriptor only selects the file system to flush.
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, since repeating it could loop forever. Empty
        // data succeeds without a write.
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

ssize_t readAt(int fd, char* data, size_t length, uint64_t offset)
{
    size_t got = 0;
    while (got < length) {
        // pread leaves the descriptor's own position alone, so other users of fd are not
        // disturbed. An error gives -1 even if earlier rounds read something.
        const ssize_t n = ::pread(fd, data + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

void FileWatermark::set(int64_t bytes)
{
    {
        std::lock_guard guard(lock_);
        // An unchanged mark wakes nobody. A lowered one does, but waiters whose condition is still
        // unmet go back to sleep.
        if (bytes_ == bytes)
            return;
        bytes_ = bytes;
    }
    changed_.notify_all();
}

void FileWatermark::close()
{
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    changed_.notify_all();
}

int64_t FileWatermark::waitAbove(int64_t beyond, bool& closed, std::chrono::milliseconds limit)
{
    std::unique_lock guard(lock_);
    // With beyond at 100, a mark of 100 keeps waiting and 101 returns. After a timeout the mark
    // may still be at or below beyond, so the caller must compare it.
    changed_.wait_for(guard, limit, [&] { return bytes_ > beyond || closed_; });
    // Both values are taken under one lock. A closed watermark can still report bytes above
    // beyond, which the reader should use before it stops.
    closed = closed_;
    return bytes_;
}

int64_t FileWatermark::value() const
{
    std::lock_guard guard(lock_);
    return bytes_;
}
