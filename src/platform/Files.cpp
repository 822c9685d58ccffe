#include "platform/Files.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string folderOf(const std::string& path)
{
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
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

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
    written = ::close(fd) == 0 && written;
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

bool syncFileSystemOf(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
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
    changed_.wait_for(guard, limit, [&] { return bytes_ > beyond || closed_; });
    closed = closed_;
    return bytes_;
}

int64_t FileWatermark::value() const
{
    std::lock_guard guard(lock_);
    return bytes_;
}
