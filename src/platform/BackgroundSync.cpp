#include "platform/BackgroundSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

BackgroundSync::BackgroundSync(int folderFd, uint64_t step) : step_(step > 0 ? step : defaultStep)
{
    // A handle of its own (not a dup: that would share the owner's record of reported failures).
    fd_ = folderFd >= 0 ? ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd_ < 0)
        return;
    try {
        thread_ = std::thread(&BackgroundSync::run, this);
    } catch (const std::system_error&) {
        ::close(fd_);  // no thread to spare: the owner's final syncfs does all the work
        fd_ = -1;
    }
}

BackgroundSync::~BackgroundSync()
{
    if (thread_.joinable()) {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    if (fd_ >= 0)
        ::close(fd_);
}

void BackgroundSync::written(uint64_t bytes)
{
    if (fd_ < 0)
        return;
    std::lock_guard guard(lock_);
    pending_ += bytes;
    if (pending_ >= step_)
        wake_.notify_one();
}

uint64_t BackgroundSync::syncs() const
{
    std::lock_guard guard(lock_);
    return syncs_;
}

void BackgroundSync::run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || pending_ >= step_; });
        if (stopping_)
            return;
        pending_ = 0;
        ++syncs_;
        guard.unlock();
        // What it reports is the owner's to learn from its own syncfs.
        (void)::syncfs(fd_);
        guard.lock();
    }
}
