#include "download/archive/StreamExtraction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/Diagnostics.h"
#include "download/archive/Extraction.h"

namespace {

using namespace std::chrono_literals;

// Writers that take entries from the scanner: while the download goes on one may inflate a large
// entry while the other writes the small ones behind it.
constexpr size_t writerThreads = 2;
// A writer's reads: large enough to keep the disk streaming and cost few system calls.
constexpr size_t writerWindowBytes = 1 << 20;
// The scanner reads local headers only; the longest (30 + 2 × 65535 bytes) fits.
constexpr size_t scannerWindowBytes = 192 << 10;
// Entries found and not yet taken: enough to keep the writers busy, a bound on what waits.
constexpr size_t maxWaitingJobs = 256;
constexpr uint32_t localHeaderSignature = 0x04034b50;

uint32_t signatureAt(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

// One thread's view of the growing archive: a window of bytes read behind the watermark.
class StreamExtraction::Reader {
public:
    Reader(const std::string& path, FileWatermark& mark, const std::atomic<bool>& abandoned, size_t windowBytes)
        : path_(path), mark_(mark), abandoned_(abandoned), window_(windowBytes)
    {
    }
    ~Reader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Makes the bytes [from, from + length) readable, reading no further than until (at least
    // from + length) and waiting for the downloader; false when they will not come (abandoned,
    // the watermark closed short of them, the file unreadable).
    bool need(uint64_t from, size_t length, uint64_t until)
    {
        while (available(from) < length) {
            if (abandoned_.load(std::memory_order_relaxed))
                return false;
            bool closed = false;
            const int64_t mark = mark_.waitAbove(static_cast<int64_t>(from + length) - 1, closed, 1s);
            if (mark < static_cast<int64_t>(from + length)) {
                if (closed)
                    return false;
                continue;
            }
            if (fd_ < 0) {
                fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd_ < 0)
                    return false;
                ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
            }
            const uint64_t limit = std::min(static_cast<uint64_t>(mark), std::max(until, from + length));
            const size_t want = static_cast<size_t>(std::min<uint64_t>(window_.size(), limit - from));
            const ssize_t got = readAt(fd_, window_.data(), want, from);
            if (got < 0)
                return false;
            start_ = from;
            length_ = static_cast<size_t>(got);
            // Shorter than the mark said: the downloader is cutting the file and has lowered the
            // mark already, or is about to.
            if (length_ < length)
                std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Bytes readable from `from` on.
    size_t available(uint64_t from) const
    {
        return from >= start_ && from < start_ + length_ ? static_cast<size_t>(start_ + length_ - from) : 0;
    }
    const char* at(uint64_t from) const { return window_.data() + (from - start_); }

private:
    const std::string& path_;
    FileWatermark& mark_;
    const std::atomic<bool>& abandoned_;
    std::vector<char> window_;
    int fd_ = -1;
    uint64_t start_ = 0;
    size_t length_ = 0;
};

StreamExtraction::StreamExtraction(std::string path, std::string into)
    : archivePath(std::move(path)), folder(std::move(into))
{
    rootFd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0)
        return;
    writeback_ = std::make_unique<BackgroundSync>(rootFd_);
    // No thread to spare: extraction from the complete archive does it all, or the writers that
    // exist do what the scanner finds.
    try {
        std::lock_guard guard(lock_);
        threads_.emplace_back([this] { scan(); });
        ++running_;
        for (size_t i = 0; i < writerThreads; ++i) {
            threads_.emplace_back([this] { write(); });
            ++running_;
        }
    } catch (const std::system_error&) {
        {
            std::lock_guard guard(lock_);
            if (running_ == 1)
                windingDown_ = true;  // a scanner without a writer: nothing would take its entries
        }
        changed_.notify_all();
    }
}

StreamExtraction::~StreamExtraction()
{
    {
        std::lock_guard guard(lock_);
        abandoned_ = true;
        windingDown_ = true;
    }
    changed_.notify_all();
    watermark_.close();
    for (auto& thread : threads_)
        thread.join();
    for (const auto& item : held_) {
        if (!item.file.temporary.empty())
            discardHeldFile(rootFd_, item.file);
    }
    if (rootFd_ >= 0)
        ::close(rootFd_);
}

void StreamExtraction::finish(const std::function<void(size_t)>& progress)
{
    std::unique_lock guard(lock_);
    windingDown_ = true;
    jobs_.clear();
    changed_.notify_all();
    watermark_.close();
    // What the writers have begun is finished: at most one entry each.
    while (running_ > 0) {
        if (progress) {
            guard.unlock();
            progress(heldCount());
            guard.lock();
        }
        changed_.wait_for(guard, 50ms, [this] { return running_ == 0; });
    }
    guard.unlock();
    for (auto& thread : threads_)
        thread.join();
    threads_.clear();
    if (progress)
        progress(heldCount());
}

void StreamExtraction::endThread()
{
    {
        std::lock_guard guard(lock_);
        --running_;
    }
    changed_.notify_all();
}

void StreamExtraction::scan()
{
    Reader reader(archivePath, watermark_, abandoned_, scannerWindowBytes);
    uint64_t at = 0;
    while (!windingDown_.load() && reader.need(at, localHeaderFixedBytes, at + localHeaderFixedBytes) &&
           signatureAt(reader.at(at)) == localHeaderSignature) {
        const auto headerLength = localHeaderLength(std::string_view(reader.at(at), localHeaderFixedBytes));
        if (!headerLength || !reader.need(at, static_cast<size_t>(*headerLength), at + *headerLength))
            break;
        auto entry = readLocalHeader(std::string_view(reader.at(at), static_cast<size_t>(*headerLength)), at);
        // Where the entry's data ends is unknown before its data descriptor: the rest of the
        // archive is left to the last step.
        if (!entry || (entry->flags & dataDescriptorFlag))
            break;
        const uint64_t end = at + *headerLength + entry->entry.compressedSize;
        if (end < at)
            break;
        std::vector<std::string> target = entryTarget(entry->entry);
        if (!target.empty() && EntryRestore::canRestore(*entry)) {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return jobs_.size() < maxWaitingJobs || windingDown_.load(); });
            if (windingDown_.load())
                break;
            jobs_.push_back({std::move(*entry), std::move(target), end});
            changed_.notify_all();
        }
        at = end;
    }
    {
        std::lock_guard guard(lock_);
        scanned_ = true;
    }
    endThread();
}

void StreamExtraction::write()
{
    Reader reader(archivePath, watermark_, abandoned_, writerWindowBytes);
    for (;;) {
        Job job;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return !jobs_.empty() || scanned_ || windingDown_.load(); });
            if (windingDown_.load() || jobs_.empty())
                break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            changed_.notify_all();
        }
        if (!writeEntry(reader, job)) {
            // A file that cannot be written now cannot be written by the next entry either.
            std::lock_guard guard(lock_);
            windingDown_ = true;
            jobs_.clear();
            changed_.notify_all();
            break;
        }
    }
    endThread();
}

bool StreamExtraction::writeEntry(Reader& reader, const Job& job)
{
    // Nothing the directory has not confirmed may appear, a folder no more than a file.
    EntryRestore restore(job.entry, rootFd_, job.target, false);
    for (uint64_t at = job.entry.localHeaderOffset; at < job.end;) {
        if (!reader.need(at, 1, job.end))
            return true;  // the bytes did not come: the entry is left to the last step
        const size_t length = static_cast<size_t>(std::min<uint64_t>(reader.available(at), job.end - at));
        if (!restore.feed(reader.at(at), length))
            break;
        at += length;
    }
    if (auto file = restore.keep()) {
        writeback_->written(job.entry.entry.size);
        std::lock_guard guard(lock_);
        held_.push_back({job.entry, std::move(*file)});
        heldCount_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    diagnostic("unzip: %s left for after the download (%s)\n", job.entry.entry.name.c_str(), restore.problem().c_str());
    return !restore.failedOnDisk();
}
