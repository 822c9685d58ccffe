#include "platform/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every user who may install into the folder must be able to lock the file, whatever umask made
// it: flock needs a descriptor, which reading gives.
constexpr mode_t lockFileMode = 0644;

// The lock file, made when missing. A link in its place is never followed, and a FIFO never
// blocks the open. A lock file of another user that this one may only read still serves: flock
// needs no write access.
int openLockFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, lockFileMode);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Something that is no lock of ours is there (a folder, a link, a file nobody let us read): it is
// treated as held by another copy, never as a reason to go on without the lock.
bool somethingIsThere(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

InstallLock::~InstallLock()
{
    release();
}

Result<InstallLock::Hold> InstallLock::tryHold(const std::string& folder)
{
    release();
    const std::string path = (folder.empty() || folder.back() == '/' ? folder : folder + "/") + fileName;
    auto fail = [&](const char* step) { return Failure{std::string(step) + " " + path + ": " + std::strerror(errno)}; };
    // A holder removes the file as it lets go: a lock won on a file that is no longer the one the
    // name leads to holds nothing, and the attempt starts over with the file that is there now.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = openLockFile(path);
        if (fd < 0) {
            const int why = errno;
            if (somethingIsThere(path))
                return Hold::Busy;
            errno = why;
            return fail("cannot open");
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int why = errno;
            ::close(fd);
            if (why == EWOULDBLOCK)
                return Hold::Busy;
            errno = why;
            return fail("cannot lock");
        }
        struct stat opened {
        }, named{};
        if (::fstat(fd, &opened) != 0) {
            const int why = errno;
            ::close(fd);
            errno = why;
            return fail("cannot inspect");
        }
        if (!S_ISREG(opened.st_mode)) {
            ::close(fd);
            return Hold::Busy;
        }
        if (::lstat(path.c_str(), &named) == 0 && sameFile(opened, named)) {
            if (opened.st_uid == ::geteuid() && (opened.st_mode & 07777) != lockFileMode)
                ::fchmod(fd, lockFileMode);
            fd_ = fd;
            path_ = path;
            return Hold::Held;
        }
        ::close(fd);
    }
    return Hold::Busy;
}

void InstallLock::release()
{
    if (fd_ < 0)
        return;
    // Removed while still locked, and only when it is still ours, so that a waiting copy never
    // loses a file it has just locked.
    struct stat opened {
    }, named{};
    if (::fstat(fd_, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameFile(opened, named))
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}
