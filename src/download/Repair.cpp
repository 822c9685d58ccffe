#include "download/Repair.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/ParallelFor.h"
#include "common/Texts.h"
#include "download/RangedDownloader.h"
#include "download/archive/Extraction.h"
#include "download/archive/ZipArchive.h"
#include "launch/LauncherState.h"
#include "platform/BackgroundSync.h"

namespace {

// Entries fetched at once during a repair.
constexpr size_t maxFetchers = 4;
// Requests for one entry that bring nothing new before it is given up.
constexpr int maxIdleRequests = 5;

// Fetches one entry by range requests and puts it in place. Each request continues where the last
// one stopped; a request that brings nothing new counts against the entry. With held, the checked
// file is kept under its temporary name for the caller to place (and no folder is made before
// then). badData, when given, is set when the bytes came but are not the entry's (damaged or
// forged on the way), rather than the server or the disk failing.
Outcome restoreEntry(RemoteArchives& remote, const RemoteArchive& archive, const DirectoryEntry& entry, int rootFd,
                     const std::vector<std::string>& target, std::optional<HeldFile>* held = nullptr,
                     bool* badData = nullptr)
{
    EntryRestore restore(entry, rootFd, target, held == nullptr);
    // Fetched alone, an entry is placed only with the SHA-256 its manifest gives.
    if (const auto index = static_cast<size_t>(&entry - archive.entries.data());
        index < archive.sha256.size() && !archive.sha256[index].empty())
        restore.expectSha256(archive.sha256[index]);
    // Every request asks for the version the directory was read from.
    std::string version = archive.version;
    int idle = 0;
    while (!restore.complete()) {
        if (stopIsRequested())
            return Failure{"stopped"};
        const uint64_t from = restore.nextOffset();
        const uint64_t end = std::min(restore.endOffset(), archive.size);
        if (from >= end)
            return Failure{"the entry reaches past the archive's end"};
        uint64_t total = archive.size;
        const auto answer = remote.fetchRange(
            archive.target, from, end - 1, [&](const char* data, size_t size) { return restore.feed(data, size); },
            total, version, true);
        if (!restore.problem().empty()) {
            if (badData)
                *badData = !restore.failedOnDisk();
            return Failure{restore.problem()};
        }
        // A pause is no failure of the server: the next request, after it, goes on from here.
        if (answer == RemoteArchives::RangeAnswer::Paused)
            continue;
        if (answer == RemoteArchives::RangeAnswer::NoRanges)
            return Failure{"the server no longer answers ranges"};
        if (restore.nextOffset() == from && ++idle >= maxIdleRequests)
            return Failure{answer.reason().empty() ? "the server sends nothing" : answer.reason()};
    }
    if (held) {
        *held = restore.keep();
        if (*held)
            return {};
        if (badData)
            *badData = !restore.failedOnDisk();
        return Failure{restore.problem()};
    }
    if (!restore.commit())
        return Failure{restore.problem()};
    return {};
}

// The entry taken from the archive's local copy into place, as extraction writes it.
Outcome extractFromCopy(RemoteArchive& archive, size_t index, int rootFd, const std::vector<std::string>& target)
{
    const int parentFd = openEntryFolder(rootFd, target);
    if (parentFd < 0)
        return Failure{entryFolderProblem(errno)};
    // With a manifest, only the data it vouches for is put in place.
    Outcome written =
        extractCheckedEntry(*archive.reader, archive.readerEntries[index], rootFd, parentFd, target.back(),
                            index < archive.sha256.size() ? archive.sha256[index] : std::string());
    if (parentFd != rootFd)
        ::close(parentFd);
    return written;
}

}  // namespace

void repairDamaged(RemoteArchives& remote, std::vector<RemoteArchive>& archives, const std::vector<FileJob>& jobs,
                   const std::vector<size_t>& damaged, int rootFd, VerifyReport& report)
{
    LauncherState& s = launcherState;
    s.progressPercent = 0;
    const auto count = static_cast<int64_t>(damaged.size());
    std::atomic<int64_t> done{0};
    std::mutex problemLock;
    setStatusText(counterText(L"修復遊戲檔案: %1 / %2\n", 0, count));
    BackgroundSync writeback(rootFd);
    const auto finished = [&](size_t d, bool restored, const std::string& why) {
        const FileJob& job = jobs[damaged[d]];
        if (restored)
            writeback.written(archives[job.archive].entries[job.entry].entry.size);
        report.damaged[d].repaired = restored;
        const int64_t handled = ++done;
        s.progressPercent = progressPercentOf(handled, count);
        setStatusText(counterText(L"修復遊戲檔案: %1 / %2\n", handled, count));
        if (!s.pauseHeld)
            setDetailText(localized(L"已下載 %1 M\n", {mebibytesText(remote.fetched())}));
        if (!restored && !stopIsRequested()) {
            std::lock_guard guard(problemLock);
            report.problems.push_back(job.path + ": not repaired, " + why);
            diagnostic("verify: %s was not repaired (%s)\n", job.path.c_str(), why.c_str());
        }
    };
    // Entries of archives served by range are fetched in parallel.
    std::vector<size_t> ranged;
    for (size_t d = 0; d < damaged.size(); ++d) {
        if (!archives[jobs[damaged[d]].archive].wholeOnly)
            ranged.push_back(d);
    }
    inParallel(ranged.size(), maxFetchers, [&](size_t r) {
        const FileJob& job = jobs[damaged[ranged[r]]];
        const Outcome restored = stopIsRequested()
                                     ? Outcome(Failure{})
                                     : restoreEntry(remote, archives[job.archive],
                                                    archives[job.archive].entries[job.entry], rootFd, job.target);
        finished(ranged[r], restored.ok(), restored.reason());
    });
    // The others from a whole copy, one archive after the other, each copy gone before the next
    // one is fetched; the copy the check left comes first.
    std::vector<size_t> wholeOnly;
    for (size_t a = 0; a < archives.size(); ++a) {
        if (archives[a].wholeOnly)
            wholeOnly.insert(archives[a].reader ? wholeOnly.begin() : wholeOnly.end(), a);
    }
    for (size_t a : wholeOnly) {
        RemoteArchive& archive = archives[a];
        std::string copyProblem;
        for (size_t d = 0; d < damaged.size(); ++d) {
            const FileJob& job = jobs[damaged[d]];
            if (job.archive != a)
                continue;
            std::string why;
            bool restored = false;
            if (!stopIsRequested() && copyProblem.empty() && !archive.reader) {
                for (RemoteArchive& other : archives)
                    other.dropCopy();
                if (const Outcome copied = remote.fetchWhole(archive); !copied)
                    copyProblem = "no whole copy of " + archive.name + ": " + copied.reason();
            }
            if (!copyProblem.empty()) {
                why = copyProblem;
            } else if (!stopIsRequested()) {
                const Outcome extracted = extractFromCopy(archive, job.entry, rootFd, job.target);
                restored = extracted.ok();
                why = extracted.reason();
            }
            finished(d, restored, why);
        }
        archive.dropCopy();
    }
    for (const DamagedFile& file : report.damaged)
        report.repaired += file.repaired ? 1 : 0;
    // Repaired files count once they are on disk, as extracted ones do.
    if (report.repaired > 0 && ::syncfs(rootFd) != 0)
        report.problems.push_back("the repaired files could not be flushed to disk");
    report.stopped = stopIsRequested();
}

void fetchHeldEntries(RemoteArchives& remote, const RemoteArchive& archive,
                      const std::function<std::optional<size_t>()>& next, int rootFd,
                      const std::function<void(size_t, FetchedEntry&&)>& done)
{
    inParallel(maxFetchers, maxFetchers, [&](size_t) {
        while (const std::optional<size_t> index = next()) {
            const DirectoryEntry& entry = archive.entries[*index];
            FetchedEntry result;
            if (stopIsRequested()) {
                result.why = "stopped";
            } else if (const Outcome restored = restoreEntry(remote, archive, entry, rootFd, entryTarget(entry.entry),
                                                             &result.file, &result.badData);
                       !restored) {
                result.why = restored.reason();
                result.file.reset();
            }
            done(*index, std::move(result));
        }
    });
}
