#pragma once

#include "platform/SharedFile.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Appends received bytes to a SharedFile (the downloader's currentDownloadFile) and gets them onto
// the disk while the transfer goes on. Received pieces are gathered into writes of 256 KiB; a
// thread of its own runs fdatasync over and over, so the disk works in parallel with the network.
// Bytes written but not yet confirmed on disk stay below maxUnsynced: with that much pending, the
// receiving side waits for the disk. finish() waits for a last fdatasync, so when the call ends
// every byte counted in the file's size is on disk. A crash in between loses at most that window:
// filesystems that order appends (ext4, xfs, btrfs) never count bytes in the size that did not
// reach the disk, and an archive damaged anyway fails its extraction and is fetched again.
//
// append() and finish() are called by one thread (the receiving one); the syncing thread is the
// instance's own and ends with it. The file stays the caller's.
class FileWatermark;

class DurableAppender {
public:
    // written (may be null) is raised to base + the bytes written so far.
    DurableAppender(SharedFile& file, FileWatermark* written = nullptr, int64_t base = 0);
    ~DurableAppender();

    // False once a write or a sync has failed (a full disk, or the close sequence took the file away).
    bool append(const char* data, size_t size);

    // The file was cut to `size` bytes after a finish(): what comes next is appended behind them.
    void rebase(int64_t size);

    // Writes what is gathered and waits until everything appended is on disk. True when it is.
    bool finish();

private:
    static constexpr uint64_t maxUnsynced = 32 << 20;
    static constexpr size_t writeUnit = 256 << 10;  // pieces are gathered up to this before a write

    bool writePending();
    bool writeOut(const char* data, size_t size);
    void run();

    SharedFile& file_;
    FileWatermark* const writtenMark_;
    int64_t base_;  // the file's size when written_ was 0
    std::mutex lock_;
    std::condition_variable wake_;
    uint64_t written_ = 0;       // bytes appended so far
    uint64_t synced_ = 0;        // of those, confirmed on disk
    std::vector<char> pending_;  // the receiving thread's, not yet written
    bool syncerIdle_ = false;
    bool quit_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};
