/*
 * Appends to a file through a memory buffer while a second thread runs fdatasync behind the
 * writer. append() gathers small pieces, writeOut() puts them in the file and raises written_, and
 * run() brings synced_ up to it, with lock_ and wake_ joining the two sides. A failure sticks.
 * finish() has to come last, since the destructor does not write out the buffer.
 */
#include "platform/DurableAppender.h"

#include "platform/Files.h"

#include <string_view>
#include <unistd.h>

DurableAppender::DurableAppender(SharedFile& file, FileWatermark* written, int64_t base)
    : file_(file), writtenMark_(written), base_(base), thread_([this] { run(); })
{
}

DurableAppender::~DurableAppender()
{
    {
        std::lock_guard guard(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool DurableAppender::append(const char* data, size_t size)
{
    if (failed_)
        return false;
    if (pending_.capacity() < writeUnit)
        pending_.reserve(writeUnit);
    // The buffer goes out first, so that a large piece written directly below lands after the
    // bytes that came before it.
    if (pending_.size() + size > writeUnit && !writePending())
        return false;
    if (size >= writeUnit)
        return writeOut(data, size);
    pending_.insert(pending_.end(), data, data + size);
    return true;
}

void DurableAppender::rebase(int64_t size)
{
    std::lock_guard guard(lock_);
    // Makes base_ + written_ equal size: with 300 bytes written and a size of 1000, base_ becomes
    // 700, and 50 more bytes set the mark to 1050.
    base_ = size - static_cast<int64_t>(written_);
}

bool DurableAppender::finish()
{
    const bool written = writePending();
    std::unique_lock guard(lock_);
    wake_.wait(guard, [this] { return synced_ == written_ || failed_; });
    return written && !failed_;
}

bool DurableAppender::writePending()
{
    if (pending_.empty())
        return !failed_;
    const bool ok = writeOut(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
}

bool DurableAppender::writeOut(const char* data, size_t size)
{
    if (failed_)
        return false;
    bool written = false;
    if (!file_.withFile([&](int fd) { written = writeAll(fd, std::string_view(data, size)); }) || !written) {
        failed_ = true;
        return false;
    }
    std::unique_lock guard(lock_);
    written_ += size;
    if (writtenMark_)
        writtenMark_->set(base_ + static_cast<int64_t>(written_));
    // A busy syncer needs no wake: it compares written_ with synced_ again, under the lock, before
    // it sleeps.
    if (syncerIdle_)
        wake_.notify_all();
    wake_.wait(guard, [this] { return written_ - synced_ <= maxUnsynced || failed_; });
    return !failed_;
}

void DurableAppender::run()
{
    std::unique_lock guard(lock_);
    while (true) {
        syncerIdle_ = true;
        wake_.wait(guard, [this] { return written_ > synced_ || quit_; });
        syncerIdle_ = false;
        if (written_ == synced_)
            return;  // quitting with nothing left to sync
        // Taken before the lock is released: bytes written during the fdatasync may not be covered
        // by it and stay due for the next round.
        const uint64_t target = written_;
        guard.unlock();
        bool synced = false;
        const bool held = file_.withFile([&](int fd) { synced = ::fdatasync(fd) == 0; });
        guard.lock();
        if (!held || !synced)
            failed_ = true;
        synced_ = target;
        wake_.notify_all();
    }
}
