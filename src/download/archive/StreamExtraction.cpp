#include "download/archive/StreamExtraction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "download/archive/Extraction.h"

namespace {

using namespace std::chrono_literals;

// Reads of this size keep the disk streaming and cost few system calls; a local header with the
// longest name and extra field (30 + 2 × 65535 bytes) fits.
constexpr size_t windowBytes = 1 << 20;
constexpr uint32_t localHeaderSignature = 0x04034b50;

uint32_t signatureAt(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

} // namespace

StreamExtraction::StreamExtraction(std::string path, std::string into)
    : archivePath(std::move(path)), folder(std::move(into))
{
    rootFd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) {
        ended_ = true;
        return;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        ended_ = true;  // no thread to spare: extraction from the complete archive does it all
    }
}

StreamExtraction::~StreamExtraction()
{
    abandoned_ = true;
    watermark_.close();
    if (thread_.joinable())
        thread_.join();
    for (const auto& item : held_) {
        if (!item.file.temporary.empty())
            discardHeldFile(rootFd_, item.file);
    }
    if (archiveFd_ >= 0)
        ::close(archiveFd_);
    if (rootFd_ >= 0)
        ::close(rootFd_);
}

void StreamExtraction::finish(const std::function<void(size_t)>& progress)
{
    const auto size = static_cast<uint64_t>(std::max<int64_t>(0, watermark_.value()));
    if (size - std::min(size, position()) > catchUpBytes)
        abandoned_ = true;
    watermark_.close();
    if (!thread_.joinable())
        return;
    // The thread has no more than catchUpBytes to go: the progress is looked at now and then.
    while (!ended_.load()) {
        if (progress)
            progress(heldCount());
        std::this_thread::sleep_for(20ms);
    }
    thread_.join();
    if (progress)
        progress(heldCount());
}

size_t StreamExtraction::windowFrom(uint64_t from) const
{
    if (from < windowStart_ || from >= windowStart_ + windowLength_)
        return 0;
    return static_cast<size_t>(windowStart_ + windowLength_ - from);
}

bool StreamExtraction::need(uint64_t from, size_t length)
{
    while (windowFrom(from) < length) {
        if (abandoned_.load(std::memory_order_relaxed))
            return false;
        bool closed = false;
        const int64_t mark = watermark_.waitAbove(static_cast<int64_t>(from + length) - 1, closed, 1s);
        if (mark < static_cast<int64_t>(from + length)) {
            if (closed)
                return false;
            continue;
        }
        if (archiveFd_ < 0) {
            archiveFd_ = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (archiveFd_ < 0)
                return false;
            ::posix_fadvise(archiveFd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        // Only what the mark allows, and at least what is needed.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(window_.size(), static_cast<uint64_t>(mark) - from));
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(archiveFd_, window_.data() + got, want - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        windowStart_ = from;
        windowLength_ = got;
        if (got < length) {
            // The file is shorter than the mark said: the downloader is cutting it and has lowered
            // the mark already, or is about to.
            std::this_thread::sleep_for(5ms);
        }
    }
    return true;
}

bool StreamExtraction::handleEntry(const DirectoryEntry& entry, std::vector<std::string> target, uint64_t end)
{
    EntryRestore restore(entry, rootFd_, std::move(target));
    for (uint64_t at = entry.localHeaderOffset; at < end;) {
        if (!need(at, 1))
            return true;  // the bytes did not come: the entry is left to the last step
        const size_t length = static_cast<size_t>(std::min<uint64_t>(windowFrom(at), end - at));
        if (!restore.feed(window_.data() + (at - windowStart_), length))
            break;
        at += length;
        position_.store(at, std::memory_order_relaxed);
    }
    if (auto file = restore.keep()) {
        held_.push_back({entry, std::move(*file)});
        heldCount_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    std::printf("unzip: %s left for after the download (%s)\n", entry.entry.name.c_str(), restore.problem().c_str());
    // A file that cannot be written now cannot be written by the next entry either.
    return !restore.failedOnDisk();
}

void StreamExtraction::run()
{
    window_.resize(windowBytes);
    uint64_t at = 0;
    while (need(at, localHeaderFixedBytes) &&
           signatureAt(window_.data() + (at - windowStart_)) == localHeaderSignature) {
        const auto headerLength =
            localHeaderLength(std::string_view(window_.data() + (at - windowStart_), localHeaderFixedBytes));
        if (!headerLength || !need(at, static_cast<size_t>(*headerLength)))
            break;
        const auto entry =
            readLocalHeader(std::string_view(window_.data() + (at - windowStart_), static_cast<size_t>(*headerLength)), at);
        // Where the entry's data ends is unknown before its data descriptor: the rest of the
        // archive is left to the last step.
        if (!entry || (entry->flags & dataDescriptorFlag))
            break;
        const uint64_t end = at + *headerLength + entry->entry.compressedSize;
        if (end < at)
            break;
        std::vector<std::string> target = entryTarget(entry->entry);
        if (!target.empty() && EntryRestore::canRestore(*entry) && !handleEntry(*entry, std::move(target), end))
            break;
        at = end;
        position_.store(at, std::memory_order_relaxed);
    }
    window_.clear();
    window_.shrink_to_fit();
    ended_ = true;
}
