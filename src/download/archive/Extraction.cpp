#include "download/archive/Extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Diagnostics.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/archive/CentralDirectory.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/InstallRecord.h"
#include "download/archive/StreamExtraction.h"
#include "download/archive/ZipArchive.h"
#include "launch/LauncherState.h"
#include "platform/BackgroundSync.h"
#include "platform/Files.h"
#include "platform/InstallLock.h"

namespace {

// More writers would mostly wait for the disk and each other, and each costs about 2 MiB.
constexpr size_t maxWriters = 4;

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

std::vector<std::string> splitName(const std::string& name)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (isSeparator(c)) {
            parts.push_back(std::move(part));
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    parts.push_back(std::move(part));
    return parts;
}

bool isDrivePrefix(const std::string& part)
{
    return part.size() >= 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// Names of the installer's own files, which no entry may take: a file renamed over the lock file
// would let a second copy in, and one named like a temporary file could be taken, overwritten or
// removed as one.
bool isReservedName(const std::vector<std::string>& target)
{
    if (target.size() == 1 && target[0] == InstallLock::fileName)
        return true;
    return std::any_of(target.begin(), target.end(),
                       [](const std::string& part) { return CZipArchive::isTemporaryName(part); });
}

// True when a file can be renamed from one folder into the other: the same file system, reached
// through the same mount.
bool renamableBetween(int fromFd, int toFd)
{
    struct statx from {
    }, to{};
    if (::statx(fromFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &from) != 0 ||
        ::statx(toFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &to) != 0)
        return false;
    if (from.stx_dev_major != to.stx_dev_major || from.stx_dev_minor != to.stx_dev_minor)
        return false;
    return !(from.stx_mask & STATX_MNT_ID) || !(to.stx_mask & STATX_MNT_ID) || from.stx_mnt_id == to.stx_mnt_id;
}

std::wstring progressText(int64_t done, int64_t count)
{
    return localized(L"解壓縮進度：%1 / %2", {std::to_wstring(done), std::to_wstring(count)});
}

bool sameEntry(const CZipEntry& a, const CZipEntry& b)
{
    return a.name == b.name && a.compressionMethod == b.compressionMethod && a.size == b.size &&
           a.compressedSize == b.compressedSize && a.crc == b.crc && a.modified == b.modified;
}

// For every entry to be written (a non-empty target), the stream's file for it, or null: the
// stream's local header at the offset the directory gives must describe the entry exactly.
std::vector<HeldFile*> matchStreamed(CZipArchive& archive, const std::vector<CZipEntry>& entries,
                                     const std::vector<std::vector<std::string>>& targets,
                                     std::vector<StreamExtraction::Streamed>& streamed)
{
    std::vector<HeldFile*> files(entries.size(), nullptr);
    if (streamed.empty())
        return files;
    const std::vector<DirectoryEntry>* directory = archive.directory();
    if (!directory)
        return files;
    std::unordered_map<uint64_t, StreamExtraction::Streamed*> atOffset;
    for (auto& item : streamed)
        atOffset[item.entry.localHeaderOffset] = &item;
    for (size_t i = 0; i < entries.size(); ++i) {
        const CZipEntry& entry = entries[i];
        if (targets[i].empty() || entry.index >= directory->size())
            continue;
        const DirectoryEntry& record = (*directory)[static_cast<size_t>(entry.index)];
        const auto found = atOffset.find(record.localHeaderOffset);
        if (!sameEntry(record.entry, entry) || found == atOffset.end())
            continue;
        StreamExtraction::Streamed& item = *found->second;
        if (sameEntry(item.entry.entry, entry) && item.file.target == targets[i] && !item.file.temporary.empty())
            files[i] = &item.file;
    }
    return files;
}

}  // namespace

const char* skipReasonText(SkipReason reason)
{
    switch (reason) {
    case SkipReason::None:
        break;
    case SkipReason::Encrypted:
        return "the entry is encrypted";
    case SkipReason::LeavesFolder:
        return "the name leads out of the install folder";
    case SkipReason::NoFileName:
        return "the name names no file";
    case SkipReason::Reserved:
        return "the name is reserved for the installer's own files";
    }
    return "";
}

std::vector<std::string> entryTarget(const CZipEntry& entry, SkipReason* skipped)
{
    SkipReason ignored;
    SkipReason& why = skipped ? *skipped : ignored;
    why = SkipReason::None;
    const std::string& name = entry.name;
    if (entry.isDirectory)
        return {};
    if (entry.isEncrypted) {
        why = SkipReason::Encrypted;
        return {};
    }
    if (name.empty() || isSeparator(name.back())) {
        why = SkipReason::NoFileName;
        return {};
    }
    std::vector<std::string> target;
    for (auto& part : splitName(name)) {
        if (part == ".." || (target.empty() && isDrivePrefix(part))) {
            why = SkipReason::LeavesFolder;
            return {};
        }
        if (!part.empty() && part != ".")
            target.push_back(std::move(part));
    }
    if (target.empty()) {
        why = SkipReason::NoFileName;
        return {};
    }
    if (isReservedName(target)) {
        why = SkipReason::Reserved;
        return {};
    }
    return target;
}

std::vector<std::vector<std::string>> extractionTargets(const std::vector<CZipEntry>& entries,
                                                        std::vector<SkipReason>* skipped)
{
    std::vector<std::vector<std::string>> targets(entries.size());
    if (skipped)
        skipped->assign(entries.size(), SkipReason::None);
    std::unordered_map<std::string, size_t> lastEntryFor;
    for (size_t i = 0; i < entries.size(); ++i) {
        targets[i] = entryTarget(entries[i], skipped ? &(*skipped)[i] : nullptr);
        if (!targets[i].empty())
            lastEntryFor[joinedTarget(targets[i])] = i;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!targets[i].empty() && lastEntryFor[joinedTarget(targets[i])] != i)
            targets[i].clear();
    }
    return targets;
}

int openEntryFolder(int rootFd, const std::vector<std::string>& target, bool create)
{
    int current = rootFd;
    for (size_t i = 0; current >= 0 && i + 1 < target.size(); ++i) {
        if (create)
            ::mkdirat(current, target[i].c_str(), 0777);  // an existing folder is fine; the open decides
        const int next = ::openat(current, target[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (current != rootFd)
            ::close(current);
        current = next;
    }
    return current;
}

std::string entryFolderProblem(int error)
{
    if (error == ENOENT)
        return "its folder cannot be made";
    if (error == ENOTDIR || error == ELOOP)
        return "a file or a link stands where its folder belongs";
    return std::string("its folder cannot be opened: ") + std::strerror(error);
}

int OpenFolder::of(const std::vector<std::string>& target)
{
    if (target.empty())
        return -1;
    if (fd_ < 0 || !std::equal(parts_.begin(), parts_.end(), target.begin(), target.end() - 1)) {
        close();
        fd_ = openEntryFolder(rootFd_, target, true);
        temporaryFd_ = temporaryFolderFor(rootFd_, fd_);
        parts_.assign(target.begin(), target.end() - 1);
    }
    return fd_;
}

void OpenFolder::close()
{
    if (fd_ >= 0 && fd_ != rootFd_)
        ::close(fd_);
    fd_ = -1;
    temporaryFd_ = -1;
}

int temporaryFolderFor(int rootFd, int parentFd)
{
    return parentFd == rootFd || renamableBetween(rootFd, parentFd) ? rootFd : -1;
}

std::string joinedTarget(const std::vector<std::string>& target)
{
    std::string path;
    for (const auto& part : target)
        path.append(path.empty() ? "" : "/").append(part);
    return path;
}

std::string joinArchivePath(const std::string& folder, const std::string& entryName)
{
    if (entryName.empty())
        return folder;
    std::string path = folder;
    if (!folder.empty() && folder.back() != '/')
        path.push_back('/');
    const size_t nameStart = path.size();
    path.append(entryName, isSeparator(entryName.front()) ? 1 : 0);
    // Only the name's separators are rewritten: a backslash is an ordinary character in a Linux
    // folder name.
    for (size_t i = nameStart; i < path.size(); ++i) {
        if (path[i] == '\\')
            path[i] = '/';
    }
    return path;
}

int32_t extractionPercent(int64_t handled, int64_t count)
{
    // Single precision on purpose: the progress has always shown 28 after 29 of 100.
    return static_cast<int32_t>(static_cast<double>(static_cast<float>(handled) / static_cast<float>(count)) * 100.0);
}

bool extractAllEntries(CZipArchive& archive, const std::string& folder, StreamExtraction* stream)
{
    const std::vector<CZipEntry> entries = archive.listEntries();
    const auto count = static_cast<int64_t>(entries.size());
    setDetailText(progressText(0, count));

    std::vector<SkipReason> skipped;
    const std::vector<std::vector<std::string>> targets = extractionTargets(entries, &skipped);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (skipped[i] != SkipReason::None) {
            diagnostic("unzip: %s skipped: %s\n", entries[i].name.c_str(), skipReasonText(skipped[i]));
            ++launcherState.skippedEntries;
        }
    }

    const int rootFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::atomic<size_t> nextEntry{0};
    std::atomic<bool> allWritten{true};
    std::mutex progressLock;
    int64_t handled = 0;
    const auto showProgress = [&] {
        launcherState.progressPercent = extractionPercent(handled, count);
        setDetailText(progressText(handled, count));
    };

    // What the stream wrote while the archive downloaded is put in place first; the writers
    // extract the rest (order: the entries left, in index order).
    std::vector<size_t> order;
    order.reserve(entries.size());
    std::vector<HeldFile*> streamed(entries.size(), nullptr);
    if (stream) {
        stream->finish([&](size_t held) {
            if (count > 0) {
                handled = std::min<int64_t>(static_cast<int64_t>(held), count);
                showProgress();
            }
        });
        handled = 0;
        if (rootFd >= 0)
            streamed = matchStreamed(archive, entries, targets, stream->held());
    }
    OpenFolder placing(rootFd);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!streamed[i]) {
            order.push_back(i);
            continue;
        }
        if (const Outcome placed = placeHeldFile(rootFd, *streamed[i], placing.of(streamed[i]->target)); !placed) {
            diagnostic("unzip: %s was not extracted (%s)\n", joinArchivePath(folder, entries[i].name).c_str(),
                       placed.reason().c_str());
            allWritten = false;
        }
        streamed[i]->temporary.clear();  // placed, or removed by the failed placing
        ++handled;
        showProgress();
    }
    // What the directory did not confirm goes.
    if (stream) {
        for (auto& item : stream->held()) {
            if (!item.file.temporary.empty() && rootFd >= 0) {
                discardHeldFile(rootFd, item.file);
                item.file.temporary.clear();
            }
        }
    }
    size_t files = 0;
    for (size_t i : order)
        files += targets[i].empty() ? 0 : 1;

    // The kernel writes what the writers wrote to disk meanwhile.
    BackgroundSync writeback(rootFd);
    // One writer: takes the next entry in index order until none is left. Each writer reads through
    // its own handle on the archive, since one libzip handle serves one thread. Temporary files are
    // made at the top of the folder, so that whatever an interrupted run leaves behind lies where
    // removeExtractionLeftovers looks; only a folder on another mount gets its own.
    const auto write = [&](CZipArchive& reader) {
        OpenFolder folders(rootFd);
        for (size_t next; (next = nextEntry++) < order.size();) {
            const size_t i = order[next];
            const std::vector<std::string>& target = targets[i];
            if (!target.empty()) {
                CZipEntry entry = entries[i];
                entry.archive = &reader;
                const int parentFd = folders.of(target);
                const int temporaryFd = folders.temporaryFolder();
                const bool written =
                    parentFd >= 0 && reader.extractEntryAt(entry, parentFd, target.back(), temporaryFd);
                if (written)
                    writeback.written(entry.size);
                if (!written) {
                    diagnostic("unzip: %s was not extracted\n", joinArchivePath(folder, entry.name).c_str());
                    allWritten = false;
                }
            }
            std::lock_guard lock(progressLock);
            ++handled;
            showProgress();
        }
    };

    // Inflation, checksums and copies into the page cache keep one core busy: writers in parallel
    // put the cores a machine has to spare to work.
    const size_t writers = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), maxWriters, files});
    std::vector<std::unique_ptr<CZipArchive>> readers;
    std::vector<std::thread> threads;
    for (size_t w = 1; w < writers; ++w) {
        auto reader = std::make_unique<CZipArchive>(archive.archivePath);
        if (!reader->open())
            break;
        archive.shareDirectoryWith(*reader);
        try {
            threads.emplace_back(write, std::ref(*reader));
        } catch (const std::system_error&) {
            break;  // no thread to spare: the writers that exist finish the work
        }
        readers.push_back(std::move(reader));
    }
    write(archive);
    for (auto& thread : threads)
        thread.join();
    setDetailText(progressText(count, count));

    // The caller deletes the archive once this returns true, so what was written must be on disk
    // by then. One flush of the file system at the end costs far less than one per file; most of
    // the bytes are on their way already (writeback).
    if (rootFd >= 0) {
        if (allWritten && ::syncfs(rootFd) != 0)
            allWritten = false;
        ::close(rootFd);
    }
    return allWritten;
}

size_t removeExtractionLeftovers(const std::string& folder)
{
    return removeFilesIn(folder, [](const std::string& name) {
        return CZipArchive::isTemporaryName(name) && name.size() > 5 && name.ends_with(".part");
    });
}

bool unzipToFolder(const std::wstring& archiveName, const std::wstring& installDir, StreamExtraction* stream,
                   std::vector<RecordedFile>* placed)
{
    return unzipToFolder(InstallFolder(installDir), wideToUtf8(archiveName), stream, placed);
}

bool unzipToFolder(const InstallFolder& folder, const std::string& archiveName, StreamExtraction* stream,
                   std::vector<RecordedFile>* placed)
{
    CZipArchive archive(folder.archivePath(archiveName));
    if (!archive.open()) {
        diagnostic("unzip: cannot open %s\n", archive.archivePath.c_str());
        return false;
    }
    const bool extracted = extractAllEntries(archive, folder.path(), stream);
    if (extracted && placed)
        *placed = placedFiles(archive.listEntries());
    archive.close();
    return extracted;
}
