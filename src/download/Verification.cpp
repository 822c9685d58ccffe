#include "download/Verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/DownloadRequest.h"
#include "download/DownloadWorker.h"
#include "download/HttpParsing.h"
#include "download/RangedDownloader.h"
#include "download/archive/CentralDirectory.h"
#include "download/archive/Extraction.h"
#include "download/archive/InstalledFiles.h"
#include "download/archive/Manifest.h"
#include "download/archive/ZipArchive.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/BackgroundSync.h"
#include "platform/Disk.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"
#include "platform/InstallLock.h"
#include "remote/RemoteConfig.h"

namespace {

// The first look at an archive's end: the end record of an archive without a long comment, and
// usually the zip64 records and the directory's last part. Kept small, since a repair of a few
// files should cost little more than the files.
constexpr uint64_t firstTailBytes = 16 << 10;
// A directory beyond this is no directory of ours.
constexpr uint64_t maxDirectoryBytes = 512ull << 20;
// Entries fetched at once during a repair, and files read at once during a check (on a disk that
// gains from parallel reads).
constexpr size_t maxFetchers = 4;
constexpr size_t maxReaders = 4;
// Requests for one entry that bring nothing new before it is given up.
constexpr int maxIdleRequests = 5;

double mebibytes(uint64_t bytes)
{
    return static_cast<double>(bytes) / 1048576.0;
}

bool stopped()
{
    return launcherState.stopRequested.load(std::memory_order_relaxed);
}

bool paused()
{
    return launcherState.paused.load(std::memory_order_relaxed);
}

// An archive as the check sees it: its directory, and for a server without ranges the local copy.
struct Archive {
    std::string name;
    DownloadTarget target;
    uint64_t size = 0;
    std::vector<DirectoryEntry> entries;
    std::wstring url;                      // for a whole copy fetched again
    bool wholeOnly = false;                // the server ignores ranges: only a whole copy serves
    std::string localCopy;                 // path of the whole archive while a copy is held
    std::unique_ptr<CZipArchive> reader;   // open on localCopy
    std::vector<CZipEntry> readerEntries;  // its listing, index-aligned with entries
    std::vector<std::string> sha256;       // from its manifest, index-aligned with entries; empty without one

    // Lets go of the whole copy, if one is held.
    void dropCopy()
    {
        reader.reset();
        if (!localCopy.empty())
            ::unlink(localCopy.c_str());
        localCopy.clear();
    }
};

// One installed file and the entry it must match.
struct FileJob {
    std::string path;
    std::vector<std::string> target;
    size_t archive = 0;
    size_t entry = 0;
    FileCondition condition = FileCondition::Sound;
};

class RemoteArchives {
public:
    RemoteArchives() = default;

    // Body bytes received so far, by every thread.
    uint64_t fetched() const { return fetched_.load(); }

    // Holds the calling thread while the player has paused the transfer, with no request of its
    // open; the detail text says so while any fetch is held. False after a stop.
    bool holdWhilePaused() { return pauseHold_.hold(pausedText(0, 0)); }

    // A request for the archive, as the downloader makes it.
    HttpRequest request(const DownloadTarget& target) const { return downloadRequest(target, launcherState.userAgent); }

    // Paused: a pause ended the request before its end (what arrived was handed on).
    enum class RangeAnswer { Served, NoRanges, Failed, Paused };

    // One ranged request: "bytes=first-last", or the last `suffix` bytes when first is nullopt.
    // onBody gets the body from `first` (or the suffix's start) on; total the archive's size.
    // Held while the player has paused; the body arrives no faster than the download limit, all
    // requests in flight together. With endOnPause, a pause also ends the request in flight (an
    // entry's data, which may be large); the directory's few bytes are read to their end.
    RangeAnswer fetchRange(const DownloadTarget& target, std::optional<uint64_t> first, uint64_t lastOrSuffix,
                           const std::function<bool(const char*, size_t)>& onBody, uint64_t& total, std::string& why,
                           bool endOnPause = false)
    {
        if (!holdWhilePaused()) {
            why = "stopped";
            return RangeAnswer::Failed;
        }
        HttpRequest ranged = request(target);
        ranged.receiveBufferBytes = receiveBufferFor(launcherState.downloadRateLimit.load(std::memory_order_relaxed));
        bool pauseEnded = false;
        if (endOnPause) {
            ranged.shouldStop = [&pauseEnded] {
                pauseEnded = pauseEnded || (!stopped() && paused());
                return stopped() || pauseEnded;
            };
        }
        if (first) {
            ranged.headers.push_back(rangeHeader(*first, lastOrSuffix));
        } else {
            char header[64];
            std::snprintf(header, sizeof header, "Range: bytes=-%llu", static_cast<unsigned long long>(lastOrSuffix));
            ranged.headers.push_back(header);
        }
        bool noRanges = false;
        bool mismatch = false;
        ranged.onHead = [&](const HttpResponseHead& head) {
            if (head.status == 200) {
                noRanges = true;
                if (const auto length = contentLength(head); length && *length > 0)
                    total = static_cast<uint64_t>(*length);
                return false;
            }
            const auto range = findContentRange(head.rawHeaders);
            if (!range || !range->first || !range->total || (first && static_cast<uint64_t>(*range->first) != *first) ||
                (total != 0 && static_cast<uint64_t>(*range->total) != total)) {
                mismatch = true;
                return false;
            }
            total = static_cast<uint64_t>(*range->total);
            return true;
        };
        ranged.onBody = [&](const char* data, size_t size) {
            fetched_ += size;
            if (!onBody(data, size))
                return false;
            auto interrupted = [&] { return stopped() || (endOnPause && paused()); };
            if (interrupted() || !pacer_.take(static_cast<int64_t>(size), interrupted)) {
                pauseEnded = !stopped();
                return false;
            }
            return true;
        };
        HttpResult result;
        const int status = sendWithRetry(&ranged, &result);
        if (noRanges)
            return RangeAnswer::NoRanges;
        if (pauseEnded && !stopped())
            return RangeAnswer::Paused;
        if (mismatch) {
            why = "the server answered for another range";
            return RangeAnswer::Failed;
        }
        if (status != 206) {
            why = status == 0 ? "no answer (" + result.errorText + ")" : "HTTP " + std::to_string(status);
            return RangeAnswer::Failed;
        }
        if (!result.ok() && result.outcome != HttpOutcome::Aborted) {
            why = "the transfer broke off (" + result.errorText + ")";
            return RangeAnswer::Failed;
        }
        return RangeAnswer::Served;
    }

    // Reads the archive's directory from the server. NoRanges when the server ignores ranges.
    RangeAnswer readDirectory(Archive& archive, std::string& why)
    {
        std::string tail;
        auto collect = [](std::string& into) {
            return [&into](const char* data, size_t size) {
                if (into.size() + size > archiveTailBytes + maxDirectoryBytes)
                    return false;
                into.append(data, size);
                return true;
            };
        };
        uint64_t total = 0;
        RangeAnswer answer = fetchRange(archive.target, std::nullopt, firstTailBytes, collect(tail), total, why);
        if (answer == RangeAnswer::NoRanges)
            archive.size = total;  // as the answer's length states it, 0 when it does not
        if (answer != RangeAnswer::Served)
            return answer;
        TailReading reading = readArchiveTail(tail, total);
        if (reading.status == TailReading::Status::Invalid && tail.size() < std::min(total, archiveTailBytes)) {
            tail.clear();
            answer = fetchRange(archive.target, std::nullopt, archiveTailBytes, collect(tail), total, why);
            if (answer != RangeAnswer::Served)
                return answer;
            reading = readArchiveTail(tail, total);
        }
        if (tail.size() > total)
            reading.status = TailReading::Status::Invalid;
        if (reading.status == TailReading::Status::NeedZip64) {
            std::string record;
            answer = fetchRange(archive.target, reading.zip64RecordOffset, reading.zip64RecordOffset + 55,
                                collect(record), total, why);
            if (answer != RangeAnswer::Served)
                return answer;
            const auto location = readZip64EndRecord(record, reading.zip64RecordOffset, total);
            reading.status = location ? TailReading::Status::Found : TailReading::Status::Invalid;
            if (location)
                reading.location = *location;
        }
        if (reading.status != TailReading::Status::Found) {
            why = "no zip directory at the archive's end";
            return RangeAnswer::Failed;
        }
        const DirectoryLocation& location = reading.location;
        if (location.size > maxDirectoryBytes) {
            why = "a directory of " + std::to_string(location.size) + " bytes";
            return RangeAnswer::Failed;
        }
        const uint64_t tailStart = total - tail.size();
        std::string directory;
        if (location.offset >= tailStart) {
            directory =
                tail.substr(static_cast<size_t>(location.offset - tailStart), static_cast<size_t>(location.size));
        } else if (location.size > 0) {
            // Only what the tail lacks; the rest of the directory is in the tail already.
            const uint64_t end = std::min(location.offset + location.size, tailStart);
            answer = fetchRange(archive.target, location.offset, end - 1, collect(directory), total, why);
            if (answer != RangeAnswer::Served)
                return answer;
            if (directory.size() != end - location.offset) {
                why = "the directory arrived cut";
                return RangeAnswer::Failed;
            }
            const uint64_t rest = location.offset + location.size - end;
            directory.append(tail, 0, static_cast<size_t>(rest));
        }
        auto entries = readCentralDirectory(directory, location);
        if (!entries) {
            why = "the archive's directory is damaged";
            return RangeAnswer::Failed;
        }
        archive.size = total;
        archive.entries = std::move(*entries);
        return RangeAnswer::Served;
    }

    // The whole archive into the install folder under a temporary name, listed through the zip
    // layer extraction uses. False when it could not be had (why says why). The folder must have
    // room for it, as far as its size is known; the caller holds no other copy, so that a server
    // without ranges never costs more than one archive's room.
    bool fetchWhole(Archive& archive, std::string& why)
    {
        LauncherState& s = launcherState;
        const std::string folder = wideToUtf8(s.installDir);
        uint64_t freeBytes = 0;
        if (archive.size > 0 && queryTotalFreeBytes(folder, freeBytes) && freeBytes <= archive.size) {
            why = "too little free space for a whole copy of " + std::to_string(archive.size) + " bytes (" +
                  std::to_string(freeBytes) + " free)";
            return false;
        }
        const std::string fileName = CZipArchive::temporaryName();
        archive.localCopy = folder + "/" + fileName;
        s.progressPercent = 0;
        s.downloadStartTime = static_cast<int64_t>(std::time(nullptr));
        DownloadReport download;
        const int result = downloadFileRanged(s.stopRequested, s.downloadStartTime, s.progressPercent, s.mainWindow,
                                              archive.url, utf8ToWide(fileName), s.installDir, s.userAgent, &download);
        struct stat info {};
        if (::stat(archive.localCopy.c_str(), &info) == 0)
            fetched_ += static_cast<uint64_t>(info.st_size);
        if (result == 0 || s.progressPercent != 100) {
            why = stopped() ? "stopped" : wideToUtf8(downloadEndingText(download));
            archive.dropCopy();
            return false;
        }
        archive.reader = std::make_unique<CZipArchive>(archive.localCopy);
        if (!archive.reader->open()) {
            why = "the archive cannot be read";
            archive.dropCopy();
            return false;
        }
        std::vector<CZipEntry> listed = archive.reader->listEntries();
        // A copy fetched again for a repair must be the archive that was checked.
        if (!archive.readerEntries.empty() &&
            (listed.size() != archive.readerEntries.size() ||
             !std::equal(listed.begin(), listed.end(), archive.readerEntries.begin(),
                         [](const CZipEntry& a, const CZipEntry& b) { return a.name == b.name && a.crc == b.crc; }))) {
            why = "the archive changed on the server since it was checked";
            archive.dropCopy();
            return false;
        }
        archive.size = static_cast<uint64_t>(info.st_size);
        archive.readerEntries = std::move(listed);
        archive.entries.clear();
        for (const CZipEntry& entry : archive.readerEntries)
            archive.entries.push_back(DirectoryEntry{entry, 0, 0});
        return true;
    }

    // The manifest the configuration vouches for, fetched like an archive (under a temporary name in
    // the install folder, which the start-up sweep clears after a kill) and checked against its
    // hash before it is read. nullopt, with why, when it cannot be had or is not the one vouched for.
    // untrusted, when given, is set when the manifest came but is not the one vouched for.
    std::optional<Manifest> fetchManifest(const VouchedArchive& vouched, std::string& why, bool* untrusted = nullptr)
    {
        LauncherState& s = launcherState;
        const std::string fileName = CZipArchive::temporaryName();
        const std::string path = wideToUtf8(s.installDir) + "/" + fileName;
        s.downloadStartTime = static_cast<int64_t>(std::time(nullptr));
        DownloadReport download;
        const int result = downloadFileRanged(s.stopRequested, s.downloadStartTime, s.progressPercent, s.mainWindow,
                                              utf8ToWide(vouched.manifest), utf8ToWide(fileName), s.installDir,
                                              s.userAgent, &download);
        const bool complete = result != 0 && s.progressPercent == 100;
        const FileReadResult text = readRegularFile(path, maxManifestBytes);
        ::unlink(path.c_str());
        if (text)
            fetched_ += text.content.size();
        if (!complete || !text) {
            why = stopped() ? "stopped"
                            : "its manifest cannot be had: " +
                                  (complete ? text.problem() : wideToUtf8(downloadEndingText(download)));
            return std::nullopt;
        }
        if (sha256Text(text.content) != vouched.manifestSha256) {
            if (untrusted)
                *untrusted = true;
            why =
                "its manifest is not the one the configuration vouches for (SHA-256 " + sha256Text(text.content) + ")";
            return std::nullopt;
        }
        auto manifest = parseManifest(text.content);
        if (!manifest) {
            why = "its manifest is malformed";
            if (untrusted)
                *untrusted = true;
        }
        return manifest;
    }

private:
    std::atomic<uint64_t> fetched_{0};
    ReceivePacer pacer_;  // one budget for every request in flight
    PauseHold pauseHold_{launcherState.stopRequested};
};

// Whether reading several files at once helps: not on a spinning disk, where it only adds seeks.
size_t readersFor(int folderFd)
{
    struct stat info {};
    if (::fstat(folderFd, &info) != 0)
        return 1;
    for (const char* suffix : {"/queue/rotational", "/../queue/rotational"}) {
        std::ifstream in("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                         std::to_string(minor(info.st_dev)) + suffix);
        int rotational = 0;
        if (in >> rotational)
            return rotational ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, maxReaders);
    }
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, maxReaders);
}

// Runs work(i) for i below count on up to `threads` threads (the calling one included).
template <typename Work> void inParallel(size_t count, size_t threads, Work&& work)
{
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i; (i = next++) < count;)
            work(i);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min(threads, count); ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    run();
    for (auto& helper : helpers)
        helper.join();
}

DamagedFile::Reason reasonOf(FileCondition condition)
{
    switch (condition) {
    case FileCondition::Missing:
        return DamagedFile::Reason::Missing;
    case FileCondition::Size:
        return DamagedFile::Reason::Size;
    case FileCondition::Unreadable:
        return DamagedFile::Reason::Unreadable;
    default:
        return DamagedFile::Reason::Content;
    }
}

std::wstring counterText(const wchar_t* what, int64_t done, int64_t total)
{
    return localized(what, {wideIntegerText(done), wideIntegerText(total)});
}

// Fetches one entry by range requests and puts it in place. Each request continues where the last
// one stopped; a request that brings nothing new counts against the entry.
// With held, the checked file is kept under its temporary name for the caller to place (and no
// folder is made before then). badData, when given, is set when the bytes came but are not the
// entry's (damaged or forged on the way), rather than the server or the disk failing.
bool restoreEntry(RemoteArchives& remote, const Archive& archive, const DirectoryEntry& entry, int rootFd,
                  const std::vector<std::string>& target, std::string& why, std::optional<HeldFile>* held = nullptr,
                  bool* badData = nullptr)
{
    EntryRestore restore(entry, rootFd, target, held == nullptr);
    // Fetched alone, an entry is placed only with the SHA-256 its manifest gives.
    if (const auto index = static_cast<size_t>(&entry - archive.entries.data());
        index < archive.sha256.size() && !archive.sha256[index].empty())
        restore.expectSha256(archive.sha256[index]);
    int idle = 0;
    while (!restore.complete()) {
        if (stopped()) {
            why = "stopped";
            return false;
        }
        const uint64_t from = restore.nextOffset();
        const uint64_t end = std::min(restore.endOffset(), archive.size);
        if (from >= end) {
            why = "the entry reaches past the archive's end";
            return false;
        }
        uint64_t total = archive.size;
        std::string requestProblem;
        const auto answer = remote.fetchRange(
            archive.target, from, end - 1, [&](const char* data, size_t size) { return restore.feed(data, size); },
            total, requestProblem, true);
        if (!restore.problem().empty()) {
            why = restore.problem();
            if (badData)
                *badData = !restore.failedOnDisk();
            return false;
        }
        // A pause is no failure of the server: the next request, after it, goes on from here.
        if (answer == RemoteArchives::RangeAnswer::Paused)
            continue;
        if (answer == RemoteArchives::RangeAnswer::NoRanges) {
            why = "the server no longer answers ranges";
            return false;
        }
        if (restore.nextOffset() == from && ++idle >= maxIdleRequests) {
            why = requestProblem.empty() ? "the server sends nothing" : requestProblem;
            return false;
        }
    }
    if (held) {
        *held = restore.keep();
        if (!*held) {
            why = restore.problem();
            if (badData)
                *badData = !restore.failedOnDisk();
        }
        return held->has_value();
    }
    if (!restore.commit()) {
        why = restore.problem();
        return false;
    }
    return true;
}

// The entry taken from the archive's local copy into place, as extraction writes it.
bool extractFromCopy(Archive& archive, size_t index, int rootFd, const std::vector<std::string>& target,
                     std::string& why)
{
    const int parentFd = openEntryFolder(rootFd, target);
    if (parentFd < 0) {
        why = entryFolderProblem(errno);
        return false;
    }
    const bool written = archive.reader->extractEntryAt(archive.readerEntries[index], parentFd, target.back(),
                                                        temporaryFolderFor(rootFd, parentFd));
    if (parentFd != rootFd)
        ::close(parentFd);
    if (!written)
        why = "the entry could not be extracted";
    return written;
}

// With a manifest vouched for, every file is checked by its SHA-256 too, and the directory must be
// the one the manifest describes: archive.sha256 filled from it. False, with why, when the manifest
// cannot be had or is not the archive's; true without one.
bool takeManifest(RemoteArchives& remote, Archive& archive, std::string& why, bool* untrusted = nullptr)
{
    const auto vouched = launcherState.vouchedFiles.find(archive.name);
    if (vouched == launcherState.vouchedFiles.end() || vouched->second.manifest.empty())
        return true;
    const auto manifest = remote.fetchManifest(vouched->second, why, untrusted);
    std::string disagreement;
    if (!manifest)
        return false;
    if (!manifestAgrees(*manifest, archive.entries, &disagreement)) {
        why = "the archive's directory disagrees with its manifest: " + disagreement;
        if (untrusted)
            *untrusted = true;
        return false;
    }
    std::map<std::string_view, const std::string*> byName;
    for (const ManifestEntry& entry : manifest->entries)
        byName.emplace(entry.name, &entry.sha256);
    for (const DirectoryEntry& record : archive.entries) {
        const auto it = isFileEntry(record.entry) ? byName.find(record.entry.name) : byName.end();
        archive.sha256.push_back(it == byName.end() ? std::string() : *it->second);
    }
    return true;
}

// The archives among `names` that the configuration still lists, in its order, with their
// directories read from the server (one that ignores ranges: from a whole copy, kept for a repair
// when keepCopies). Each archive that cannot be read is a line in problems.
std::vector<Archive> readRecordedArchives(RemoteArchives& remote, const std::vector<std::string>& names,
                                          bool keepCopies, std::vector<std::string>& problems, uint64_t& archiveBytes)
{
    LauncherState& s = launcherState;
    std::vector<Archive> archives;
    const int urlCount = s.urlsPresent ? std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size())) : 0;
    setStatusText(localized(L"讀取安裝檔目錄\n"));
    for (int i = 0; i < urlCount && !stopped(); ++i) {
        const std::string& url = s.urls[static_cast<size_t>(i)];
        const std::string name = fileNameFromUrl(url);
        const auto wideUrl = tryUtf8ToWide(url);
        if (name.empty() || !isAcceptedUrl(url) || !wideUrl ||
            std::find(names.begin(), names.end(), name) == names.end())
            continue;
        const auto target = splitDownloadUrl(*wideUrl);
        if (!target) {
            problems.push_back(name + ": the URL cannot be used");
            continue;
        }
        Archive archive;
        archive.name = name;
        archive.target = *target;
        archive.url = *wideUrl;
        setDetailText(utf8ToWide(name) + L"\n");
        std::string why;
        auto answer = remote.readDirectory(archive, why);
        if (answer == RemoteArchives::RangeAnswer::NoRanges) {
            diagnostic("verify: %s: the server ignores ranges; the whole archive is fetched\n", name.c_str());
            archive.wholeOnly = true;
            // One whole copy at a time: the one held for an earlier archive goes first (a repair
            // fetches it again should it need it).
            for (Archive& earlier : archives)
                earlier.dropCopy();
            answer = remote.fetchWhole(archive, why) ? RemoteArchives::RangeAnswer::Served
                                                     : RemoteArchives::RangeAnswer::Failed;
            if (!keepCopies)
                archive.dropCopy();  // its listing is all a check needs
        }
        // With a manifest, every file is checked by its SHA-256 too, and the directory must be the
        // one the manifest describes.
        if (answer == RemoteArchives::RangeAnswer::Served && !takeManifest(remote, archive, why))
            answer = RemoteArchives::RangeAnswer::Failed;
        if (answer != RemoteArchives::RangeAnswer::Served) {
            if (!stopped())
                problems.push_back(name + ": not checked, " + why);
            archive.dropCopy();
            continue;
        }
        archiveBytes += archive.size;
        archives.push_back(std::move(archive));
    }
    return archives;
}

// Each installed file once, as the entry that extraction wrote last (a later archive wins where
// two name the same file): path -> (archive, entry).
std::map<std::string, std::pair<size_t, size_t>> installedEntries(const std::vector<Archive>& archives)
{
    std::map<std::string, std::pair<size_t, size_t>> byPath;
    for (size_t a = 0; a < archives.size(); ++a) {
        for (size_t e = 0; e < archives[a].entries.size(); ++e) {
            const std::vector<std::string> target = entryTarget(archives[a].entries[e].entry);
            if (!target.empty())
                byPath[joinedTarget(target)] = {a, e};
        }
    }
    return byPath;
}

void verifyArchives(bool repair, VerifyReport& report)
{
    LauncherState& s = launcherState;
    const std::string folder = wideToUtf8(s.installDir);
    RemoteArchives remote;
    std::vector<Archive> archives =
        readRecordedArchives(remote, s.completedFiles, repair, report.problems, report.archiveBytes);

    auto cleanUp = [&archives, &report, &remote] {
        report.bytesFetched = remote.fetched();
        for (Archive& archive : archives)
            archive.dropCopy();
    };
    if (stopped()) {
        cleanUp();
        report.stopped = true;
        return;
    }

    // Each installed file once, matched against the entry that extraction wrote last.
    std::vector<FileJob> jobs;
    uint64_t totalBytes = 0;
    for (const auto& [path, at] : installedEntries(archives)) {
        const CZipEntry& entry = archives[at.first].entries[at.second].entry;
        totalBytes += entry.size;
        jobs.push_back(FileJob{path, entryTarget(entry), at.first, at.second, FileCondition::Sound});
    }

    const int rootFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        report.problems.push_back("the install folder " + folder + " cannot be opened");
        cleanUp();
        return;
    }

    // The check: every file read through, in parallel where the disk gains from it.
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<int64_t> filesDone{0};
    std::atomic<bool> checking{true};
    const auto total = static_cast<int64_t>(jobs.size());
    s.busyAnimation = 0;
    s.workingIndicator = true;
    setStatusText(counterText(L"檢查遊戲檔案: %1 / %2\n", 0, total));
    std::thread progress([&] {
        while (checking) {
            const uint64_t read = bytesRead.load();
            s.progressPercent = progressPercentOf(static_cast<int64_t>(read), static_cast<int64_t>(totalBytes));
            setStatusText(counterText(L"檢查遊戲檔案: %1 / %2\n", filesDone.load(), total));
            setDetailText(localized(L"已檢查 %1 M / %2 M\n",
                                    {wideFixedText(mebibytes(read), 2), wideFixedText(mebibytes(totalBytes), 2)}));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    inParallel(jobs.size(), readersFor(rootFd), [&](size_t i) {
        thread_local std::vector<char> buffer;
        FileJob& job = jobs[i];
        const Archive& archive = archives[job.archive];
        const CZipEntry& entry = archive.entries[job.entry].entry;
        job.condition = checkInstalledFile(rootFd, job.target, entry.size, entry.crc, s.stopRequested, bytesRead,
                                           buffer, archive.sha256.empty() ? std::string() : archive.sha256[job.entry]);
        if (job.condition != FileCondition::Stopped)
            ++filesDone;
    });
    checking = false;
    progress.join();
    report.bytesRead = bytesRead.load();
    report.filesChecked = filesDone.load();
    if (stopped()) {
        ::close(rootFd);
        cleanUp();
        report.stopped = true;
        return;
    }
    s.progressPercent = 100;
    setStatusText(counterText(L"檢查遊戲檔案: %1 / %2\n", total, total));

    std::vector<size_t> damaged;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].condition != FileCondition::Sound) {
            damaged.push_back(i);
            report.damaged.push_back(DamagedFile{jobs[i].path, reasonOf(jobs[i].condition), false});
        }
    }

    if (repair && !damaged.empty()) {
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
                setDetailText(localized(L"已下載 %1 M\n", {wideFixedText(mebibytes(remote.fetched()), 2)}));
            if (!restored && !stopped()) {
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
            std::string why;
            const bool restored =
                !stopped() && restoreEntry(remote, archives[job.archive], archives[job.archive].entries[job.entry],
                                           rootFd, job.target, why);
            finished(ranged[r], restored, why);
        });
        // The others from a whole copy, one archive after the other, each copy gone before the next
        // one is fetched; the copy the check left comes first.
        std::vector<size_t> wholeOnly;
        for (size_t a = 0; a < archives.size(); ++a) {
            if (archives[a].wholeOnly)
                wholeOnly.insert(archives[a].reader ? wholeOnly.begin() : wholeOnly.end(), a);
        }
        for (size_t a : wholeOnly) {
            Archive& archive = archives[a];
            std::string copyProblem;
            for (size_t d = 0; d < damaged.size(); ++d) {
                const FileJob& job = jobs[damaged[d]];
                if (job.archive != a)
                    continue;
                std::string why;
                bool restored = false;
                if (!stopped() && copyProblem.empty() && !archive.reader) {
                    for (Archive& other : archives)
                        other.dropCopy();
                    if (!remote.fetchWhole(archive, why))
                        copyProblem = "no whole copy of " + archive.name + ": " + why;
                }
                if (!copyProblem.empty())
                    why = copyProblem;
                else if (!stopped())
                    restored = extractFromCopy(archive, job.entry, rootFd, job.target, why);
                finished(d, restored, why);
            }
            archive.dropCopy();
        }
        for (const DamagedFile& file : report.damaged)
            report.repaired += file.repaired ? 1 : 0;
        // Repaired files count once they are on disk, as extracted ones do.
        if (report.repaired > 0 && ::syncfs(rootFd) != 0)
            report.problems.push_back("the repaired files could not be flushed to disk");
        report.stopped = stopped();
    }
    ::close(rootFd);
    cleanUp();
}

}  // namespace

bool VerifyReport::sound() const
{
    if (stopped || !problems.empty())
        return false;
    return std::all_of(damaged.begin(), damaged.end(), [](const DamagedFile& file) { return file.repaired; });
}

const char* reasonName(DamagedFile::Reason reason)
{
    switch (reason) {
    case DamagedFile::Reason::Missing:
        return "missing";
    case DamagedFile::Reason::Size:
        return "size";
    case DamagedFile::Reason::Unreadable:
        return "unreadable";
    case DamagedFile::Reason::Content:
        break;
    }
    return "content";
}

bool runVerify(bool repair, VerifyReport& report)
{
    LauncherState& s = launcherState;
    report = VerifyReport{};
    report.repair = repair;
    const auto start = std::chrono::steady_clock::now();
    s.progressPercent = 0;
    const int32_t mode = s.downloadMode;
    if (s.installDir.empty()) {
        report.problems.push_back("no install is recorded");
    } else if (mode != Cdn && mode != Cdn2 && mode != Bt) {
        report.problems.push_back("the delivery configuration names no delivery mode this program knows");
    } else {
        InstallLock folderLock;
        if (!holdInstallFolder(folderLock)) {
            if (s.stopRequested)
                report.stopped = true;
            else
                report.problems.push_back("the install folder " + wideToUtf8(s.installDir) +
                                          " cannot be held against other copies of VoxaneDownloader");
        } else if (mode == Bt) {
            verifyTorrentPayload(repair, report);
        } else {
            verifyArchives(repair, report);
        }
    }
    std::sort(report.damaged.begin(), report.damaged.end(),
              [](const DamagedFile& a, const DamagedFile& b) { return a.path < b.path; });
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.workingIndicator = false;
    const bool sound = report.sound();
    if (report.stopped) {
        setDetailText(localized(L"檢查已停止\n"));
    } else if (sound) {
        s.progressPercent = 100;
        setDetailText(report.repaired > 0
                          ? localized(L"修復完畢,已修復 %1 個檔案\n", {wideIntegerText(report.repaired)})
                          : localized(L"檢查完畢,遊戲檔案完好\n"));
    } else {
        const auto left = std::count_if(report.damaged.begin(), report.damaged.end(),
                                        [](const DamagedFile& file) { return !file.repaired; });
        setDetailText(left > 0
                          ? localized(L"檢查完畢,有 %1 個檔案損壞\n", {wideIntegerText(static_cast<int64_t>(left))})
                          : localized(L"檢查未能完成\n"));
    }
    return sound;
}

ArchiveListing listArchivedFiles(const std::vector<std::string>& names)
{
    LauncherState& s = launcherState;
    ArchiveListing listing;
    const int urlCount = s.urlsPresent ? std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size())) : 0;
    for (const std::string& name : names) {
        const auto listed = std::find_if(s.urls.begin(), s.urls.begin() + urlCount,
                                         [&name](const std::string& url) { return fileNameFromUrl(url) == name; });
        if (listed == s.urls.begin() + urlCount)
            listing.unlisted.push_back(name);
    }
    RemoteArchives remote;
    uint64_t archiveBytes = 0;
    std::vector<Archive> archives = readRecordedArchives(remote, names, false, listing.problems, archiveBytes);
    for (Archive& archive : archives)
        archive.dropCopy();
    listing.stopped = stopped();
    for (const auto& [path, at] : installedEntries(archives)) {
        const CZipEntry& entry = archives[at.first].entries[at.second].entry;
        listing.files.push_back(InstalledFile{path, entry.size, entry.crc});
    }
    return listing;
}

struct RemoteArchiveEntries::State {
    RemoteArchives remote;
    Archive archive;
};

RemoteArchiveEntries::RemoteArchiveEntries() : state_(std::make_unique<State>()) {}

RemoteArchiveEntries::~RemoteArchiveEntries() = default;

RemoteArchiveEntries::Reading RemoteArchiveEntries::read(const std::string& name, const std::wstring& url,
                                                         std::string& why)
{
    Archive& archive = state_->archive;
    archive = Archive{};
    archive.name = name;
    archive.url = url;
    const auto target = splitDownloadUrl(url);
    if (!target) {
        why = "the URL cannot be used";
        return Reading::Failed;
    }
    archive.target = *target;
    switch (state_->remote.readDirectory(archive, why)) {
    case RemoteArchives::RangeAnswer::Served:
        break;
    case RemoteArchives::RangeAnswer::NoRanges:
        return Reading::NoRanges;
    default:
        return Reading::Failed;
    }
    bool untrusted = false;
    if (!takeManifest(state_->remote, archive, why, &untrusted))
        return untrusted ? Reading::Untrusted : Reading::Failed;
    return Reading::Read;
}

uint64_t RemoteArchiveEntries::size() const
{
    return state_->archive.size;
}

const std::vector<DirectoryEntry>& RemoteArchiveEntries::entries() const
{
    return state_->archive.entries;
}

std::string RemoteArchiveEntries::sha256(size_t index) const
{
    const auto& hashes = state_->archive.sha256;
    return index < hashes.size() ? hashes[index] : std::string();
}

uint64_t RemoteArchiveEntries::fetched() const
{
    return state_->remote.fetched();
}

void RemoteArchiveEntries::fetchHeld(const std::vector<size_t>& indexes, int rootFd,
                                     const std::function<void(size_t, Fetched&&)>& done)
{
    const Archive& archive = state_->archive;
    inParallel(indexes.size(), maxFetchers, [&](size_t k) {
        const DirectoryEntry& entry = archive.entries[indexes[k]];
        Fetched result;
        if (stopped()) {
            result.why = "stopped";
        } else if (!restoreEntry(state_->remote, archive, entry, rootFd, entryTarget(entry.entry), result.why,
                                 &result.file, &result.badData)) {
            result.file.reset();
        }
        done(k, std::move(result));
    });
}

void checkInParallel(size_t count, int rootFd, const std::function<void(size_t)>& work)
{
    inParallel(count, readersFor(rootFd), work);
}
