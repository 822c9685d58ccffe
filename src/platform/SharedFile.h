#pragma once

#include <mutex>

// A file descriptor shared between the ranged downloader (which opens it and writes to it on the
// download worker) and the close sequence (which may close it from the front-end's thread at any
// moment). Every use happens under one lock, so the descriptor is closed exactly once and no write
// can reach a closed, or closed and reused, descriptor.
class SharedFile {
public:
    SharedFile() = default;
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;
    ~SharedFile();

    // Download worker: take ownership of a freshly opened descriptor. After closeForShutdown the
    // descriptor is closed at once and false is returned: the caller must give up.
    bool adopt(int fd);

    // Download worker: run fn(fd) while the descriptor is held. False, without calling fn, when
    // no descriptor is held (never adopted, released, or closed by the close sequence).
    template <class Fn>
    bool withFile(Fn&& fn)
    {
        std::lock_guard guard(lock_);
        if (fd_ < 0)
            return false;
        fn(fd_);
        return true;
    }

    // Download worker: close the descriptor it adopted, if still held. Returns false when close()
    // failed (the data may not be on disk).
    bool release();

    // Close sequence: close the held descriptor, if any, and refuse any later adopt.
    void closeForShutdown();

    bool isOpen() const;
    void resetForTesting();

private:
    mutable std::mutex lock_;
    int fd_ = -1;
    bool shut_ = false;
};
