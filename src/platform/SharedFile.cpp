/*
 * Decides under lock_ who closes the descriptor: release and closeForShutdown do so when users_ is
 * zero, otherwise they leave a flag that endUse acts on.
 */
#include "platform/SharedFile.h"

#include <unistd.h>

SharedFile::~SharedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SharedFile::adopt(int fd)
{
    std::lock_guard guard(lock_);
    if (shut_) {
        ::close(fd);
        return false;
    }
    if (fd_ >= 0 && users_ == 0)
        ::close(fd_);
    fd_ = fd;
    // The flag outlives the close in endUse; left set, it would make withFile refuse the new
    // descriptor.
    releasing_ = false;
    return true;
}

void SharedFile::endUse()
{
    std::lock_guard guard(lock_);
    --users_;
    // With two uses under way, the first to end leaves users_ at 1 and closes nothing.
    if ((shut_ || releasing_) && users_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SharedFile::release()
{
    std::lock_guard guard(lock_);
    if (fd_ < 0)
        return true;
    if (users_ > 0) {
        releasing_ = true;  // closed by the last user
        return true;
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
}

void SharedFile::closeForShutdown()
{
    std::lock_guard guard(lock_);
    shut_ = true;
    if (fd_ >= 0 && users_ == 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SharedFile::isOpen() const
{
    std::lock_guard guard(lock_);
    return fd_ >= 0 && !shut_;
}

void SharedFile::resetForTesting()
{
    std::lock_guard guard(lock_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    users_ = 0;
    shut_ = false;
    releasing_ = false;
}
