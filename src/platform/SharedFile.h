#pragma once

#include <mutex>

// A file descriptor shared between the ranged downloader (which opens it and writes to it on the
// download worker) and the close sequence (which may close it from the front-end's thread at any
// moment). The descriptor is closed exactly once, and no write can reach a closed, or closed and
// reused, descriptor: the close sequence never closes it while a write is under way; the write in
// progress finishes first and its user then closes it. The close sequence itself never waits for
// the disk.
class SharedFile {
public:
    SharedFile() = default;
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;
    ~SharedFile();

    // Download worker: take ownership of a freshly opened descriptor. After closeForShutdown the
    // descriptor is closed at once and false is returned: the caller must give up.
    bool adopt(int fd);

    // Download worker: run fn(fd) while the descriptor is held and return true. False, without
    // calling fn, when no descriptor is held (never adopted, released, or closed by the close
    // sequence). fn runs without the lock, so a close request made meanwhile does not wait for it;
    // the descriptor stays valid until fn returns.
    template <class Fn> bool withFile(Fn&& fn)
    {
        int fd;
        {
            std::lock_guard guard(lock_);
            if (fd_ < 0 || shut_ || releasing_)
                return false;
            fd = fd_;
            ++users_;
        }
        fn(fd);
        endUse();
        return true;
    }

    // Download worker: close the descriptor it adopted, if still held (once the use under way, if
    // any, has ended). Returns false when close() failed.
    bool release();

    // Close sequence (any thread): close the held descriptor, or have it closed as soon as the
    // write under way ends, and refuse any later adopt or use. Returns at once.
    void closeForShutdown();

    bool isOpen() const;  // a descriptor is held and usable
    void resetForTesting();

private:
    void endUse();

    mutable std::mutex lock_;
    int fd_ = -1;
    int users_ = 0;
    bool shut_ = false;
    bool releasing_ = false;
};
