#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/archive/CentralDirectory.h"
#include "download/archive/InstalledFiles.h"
#include "platform/Files.h"

// Extraction of an archive while it downloads. A thread of its own reads the growing file behind
// the downloader — only bytes that the downloader has on disk (watermark()) — local header after
// local header, and writes every entry it can handle as soon as its bytes are there: through
// EntryRestore, so under a temporary name at the top of the folder, with the names entryTarget
// gives, checked against the size and CRC-32 of its local header. A checked file is held there
// and put in place only when the archive is complete and its central directory confirms it
// (extractAllEntries): nothing in the folder changes before the directory has spoken, and what the
// directory does not list never appears. The stream leaves to that last step every entry it
// cannot handle: an entry with a data descriptor (its sizes come after its data; the stream ends
// there), an encrypted one, another method than stored or deflated, data that fails its check.
// When a file cannot be written (a full disk, a folder that cannot be made) the stream ends: the
// last step meets the same failure and reports it as an extraction failure.
//
// A kill leaves at most temporary files, which removeExtractionLeftovers clears; a new attempt
// streams the partial file again from byte 0. The download worker owns an instance for one
// attempt at one archive.
class StreamExtraction {
public:
    // What the stream wrote: the entry as its local header describes it (localHeaderOffset where
    // the header lies) and the checked file waiting to be placed.
    struct Streamed {
        DirectoryEntry entry;
        HeldFile file;
    };

    // Starts following archivePath (which may not exist yet) for extraction into folder (UTF-8).
    // Without a thread to spare it follows nothing and holds nothing.
    StreamExtraction(std::string archivePath, std::string folder);
    // Abandons the stream if still running and removes every file it holds.
    ~StreamExtraction();
    StreamExtraction(const StreamExtraction&) = delete;
    StreamExtraction& operator=(const StreamExtraction&) = delete;

    // For the downloader: how far the file is on disk.
    FileWatermark& watermark() { return watermark_; }

    // The archive is complete on disk. When the stream is at most catchUpBytes behind its end, it
    // goes on to the end of the entries; further behind, it stops at once (extraction from the
    // complete archive with several writers does the rest faster). Returns when the thread has
    // ended, calling progress with the number of held files now and then meanwhile. The
    // download worker, once.
    void finish(const std::function<void(size_t held)>& progress = {});
    // After finish: the files held, in archive order. The caller takes a file it places by
    // clearing its temporary name; the rest are removed with the instance.
    std::vector<Streamed>& held() { return held_; }
    // Files held so far; readable from any thread.
    size_t heldCount() const { return heldCount_.load(std::memory_order_relaxed); }
    // Bytes of the archive the stream has gone through so far; readable from any thread.
    uint64_t position() const { return position_.load(std::memory_order_relaxed); }

    const std::string archivePath;
    const std::string folder;

    // How far behind the end of a complete archive the stream may be and still finish on its own.
    static constexpr uint64_t catchUpBytes = 64ull << 20;

private:
    void run();
    // Makes the bytes [from, from + length) readable in the window, waiting for the downloader;
    // false when they will not come (the stream is closed first, or the file cannot be read).
    bool need(uint64_t from, size_t length);
    // Bytes of the window from `from` on (at least one once need(from, 1) returned true).
    size_t windowFrom(uint64_t from) const;
    bool handleEntry(const DirectoryEntry& entry, std::vector<std::string> target, uint64_t end);

    FileWatermark watermark_;
    std::atomic<bool> abandoned_{false};
    int archiveFd_ = -1;
    int rootFd_ = -1;
    std::vector<char> window_;
    uint64_t windowStart_ = 0;
    size_t windowLength_ = 0;
    std::vector<Streamed> held_;
    std::atomic<size_t> heldCount_{0};
    std::atomic<uint64_t> position_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};
