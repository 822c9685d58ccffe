#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/archive/CentralDirectory.h"
#include "download/archive/InstalledFiles.h"
#include "platform/BackgroundSync.h"
#include "platform/Files.h"

// Extraction of an archive while it downloads. A scanner thread reads the growing file behind the
// downloader — only bytes that the downloader has written (watermark()) — local header after
// local header, and two writer threads write every entry it can handle as soon as its bytes are
// there (a large entry being inflated does not hold up the small ones behind it): through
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
// The bytes it reads need not be on disk yet: nothing it makes of them is placed or counted
// before the download has returned with the whole archive synced. A kill leaves at most
// temporary files, which removeExtractionLeftovers clears; a new attempt streams the partial file
// again from byte 0. The download worker owns an instance for one attempt at one archive.
class StreamExtraction {
public:
    // What the stream wrote: the entry as its local header describes it (localHeaderOffset where
    // the header lies) and the checked file waiting to be placed.
    struct Streamed {
        DirectoryEntry entry;
        HeldFile file;
    };

    // Starts following the archive at path (which may not exist yet) for extraction into the
    // folder into (UTF-8): archivePath and folder. Without a thread to spare it follows nothing and
    // holds nothing.
    StreamExtraction(std::string path, std::string into);
    // Abandons the stream if still running and removes every file it holds.
    ~StreamExtraction();
    StreamExtraction(const StreamExtraction&) = delete;
    StreamExtraction& operator=(const StreamExtraction&) = delete;

    // For the downloader: how far the file is written.
    FileWatermark& watermark() { return watermark_; }

    // The archive is complete on disk: the entries being written are finished, no new one is
    // begun (extraction from the complete archive, with a writer per core, does the rest faster
    // than a stream that follows one header after the other). Returns when every thread has
    // ended, calling progress with the number of held files now and then meanwhile. The download
    // worker, once.
    void finish(const std::function<void(size_t held)>& progress = {});
    // After finish: the files held, in no particular order. The caller takes a file it places by
    // clearing its temporary name; the rest are removed with the instance.
    std::vector<Streamed>& held() { return held_; }
    // Files held so far; readable from any thread.
    size_t heldCount() const { return heldCount_.load(std::memory_order_relaxed); }

    const std::string archivePath;
    const std::string folder;

private:
    class Reader;
    struct Job {
        DirectoryEntry entry;
        std::vector<std::string> target;
        uint64_t end = 0;  // where its data ends in the archive
    };

    void scan();
    void write();
    // An entry from its local header to its end; false when the stream should end (a file that
    // cannot be written).
    bool writeEntry(Reader& reader, const Job& job);
    void endThread();

    FileWatermark watermark_;
    std::atomic<bool> abandoned_{false};    // stop at once: the bytes will not come
    std::atomic<bool> windingDown_{false};  // begin no new entry
    int rootFd_ = -1;
    std::unique_ptr<BackgroundSync> writeback_;  // gets what the writers wrote on its way to disk

    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::deque<Job> jobs_;  // found by the scanner, not yet taken by a writer
    bool scanned_ = false;  // the scanner has ended: no more jobs come
    size_t running_ = 0;    // threads not yet ended
    std::vector<Streamed> held_;
    std::atomic<size_t> heldCount_{0};
    std::vector<std::thread> threads_;
};
