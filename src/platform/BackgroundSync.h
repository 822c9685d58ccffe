#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Keeps a file system's writeback going while many files are written into it: after every `step`
// bytes reported through written(), one syncfs of the file system, on a thread of its own. The
// writing to disk is then done by the kernel's writeback threads in large batches while the
// writers go on, and the flush that ends the work finds little left to do. Starting each file's
// writeback from its own writer (sync_file_range) costs the writers the submission of every page,
// in small batches: on 1 GiB in 2,000 files that was a fifth more processor time and a third more
// wall clock.
//
// It only hastens the writing: the owner still ends with a syncfs of its own, which alone says
// whether everything reached the disk. The thread syncs through a handle of its own on the folder,
// so a write failure it meets is still reported to the owner's syncfs on the owner's handle.
// written() may be called by any thread; the destructor waits for a syncfs under way.
class BackgroundSync {
public:
    static constexpr uint64_t defaultStep = uint64_t{64} << 20;

    // folderFd: a folder of the file system to keep syncing; it is not kept. When no handle or no
    // thread can be had, the instance does nothing.
    explicit BackgroundSync(int folderFd, uint64_t step = defaultStep);
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    void written(uint64_t bytes);
    // How many syncs it has started (for tests).
    uint64_t syncs() const;

private:
    void run();

    const uint64_t step_;
    int fd_ = -1;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    uint64_t pending_ = 0;
    uint64_t syncs_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
