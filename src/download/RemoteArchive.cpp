/*
 * Learns what the archives on the server contain, if possible without downloading them whole.
 * readRecordedArchives takes the configured URLs one by one: readDirectory fetches the end of the
 * zip and its directory through fetchRange, and fetchWhole downloads a full copy when the server
 * ignores ranges. Both fill the archive's entries, which takeManifest then compares with the
 * manifest the configuration names. installedEntries merges the entries of several archives by
 * installed path. The total size and the version of an archive, once learned from its first range
 * answer, are handed to the later requests, so that pieces of two different uploads are not put
 * together.
 */
#include "download/RemoteArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/Diagnostics.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/FetchLoop.h"
#include "download/RangedDownloader.h"
#include "download/archive/Extraction.h"
#include "launch/LauncherState.h"
#include "platform/Disk.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"
#include "remote/RemoteConfig.h"

namespace {

// The first look at an archive's end: the end record of an archive without a long comment, and
// usually the zip64 records and the directory's last part. Kept small, since a repair of a few
// files should cost little more than the files.
constexpr uint64_t firstTailBytes = 16 << 10;
// A directory beyond this is no directory of ours.
constexpr uint64_t maxDirectoryBytes = 512ull << 20;

bool paused()
{
    return launcherState.paused.load(std::memory_order_relaxed);
}

}  // namespace

// Closes the reader before its file is removed. entries and readerEntries stay, so the listing
// outlives the copy and fetchWhole can compare a later copy with it. With no copy held this does
// nothing to the disk, so it may be called again.
void RemoteArchive::dropCopy()
{
    reader.reset();
    if (!localCopy.empty())
        ::unlink(localCopy.c_str());
    localCopy.clear();
}

RemoteArchives::RemoteArchives(const InstallFolder& folder) : folder_(folder), pauseHold_(launcherState.stopRequested)
{
}

bool RemoteArchives::holdWhilePaused()
{
    // A total of 0 means unknown, so the text shows the pause without amounts. False means a stop
    // ended the wait.
    return pauseHold_.hold(pausedText(0, 0));
}

HttpRequest RemoteArchives::request(const DownloadTarget& target) const
{
    return downloadRequest(target, launcherState.userAgent);
}

// Sends one range request: from `first` to `lastOrSuffix` inclusive, or, without `first`, the last
// `lastOrSuffix` bytes ("bytes=-16384" asks for the final 16 KiB). `total` of 0 and an empty
// `version` mean not known yet; the first matching answer fills them in, and later calls require
// the same values. A pause holds the call before it sends; with endOnPause it also ends a request
// under way, which is then reported as Paused.
Result<RemoteArchives::RangeAnswer> RemoteArchives::fetchRange(const DownloadTarget& target,
                                                               std::optional<uint64_t> first, uint64_t lastOrSuffix,
                                                               const std::function<bool(const char*, size_t)>& onBody,
                                                               uint64_t& total, std::string& version, bool endOnPause)
{
    if (!holdWhilePaused())
        return Failure{"stopped"};
    HttpRequest ranged = request(target);
    ranged.receiveBufferBytes = receiveBufferFor(launcherState.downloadRateLimit.load(std::memory_order_relaxed));
    bool pauseEnded = false;
    if (endOnPause) {
        ranged.shouldStop = [&pauseEnded] {
            // Latched, so that a pause cleared again before the send returns is still reported as
            // Paused and not as a broken transfer. A stop takes precedence over a pause.
            pauseEnded = pauseEnded || (!stopIsRequested() && paused());
            return stopIsRequested() || pauseEnded;
        };
    }
    if (first) {
        ranged.headers.push_back(rangeHeader(*first, lastOrSuffix));
    } else {
        char header[64];
        std::snprintf(header, sizeof header, "Range: bytes=-%llu", static_cast<unsigned long long>(lastOrSuffix));
        ranged.headers.push_back(header);
    }
    // Fixed before sending, because onHead may fill in `version` during this very request.
    const bool pinned = !version.empty();
    if (pinned)
        ranged.headers.push_back(ifRangeHeader(version));
    bool noRanges = false;
    bool mismatch = false;
    bool changed = false;
    ranged.onHead = [&](const HttpResponseHead& head) {
        const std::string answered = resumeValidator(head);
        // Must come before the plain 200 case: with If-Range, a 200 says that the validator no
        // longer matches, not that the server lacks ranges. A 206 that carries another validator
        // is turned away as well.
        if ((pinned && head.status == 200) || (pinned && !answered.empty() && answered != version)) {
            changed = true;
            return false;
        }
        // Without If-Range, a 200 means the range was ignored and the whole archive would follow.
        // Its length is noted for the caller and the body is refused.
        if (head.status == 200) {
            noRanges = true;
            if (const auto length = contentLength(head); length && *length > 0)
                total = static_cast<uint64_t>(*length);
            return false;
        }
        // The answer must state its first byte and the total. A suffix request has no first byte
        // to compare, and the total is compared once an earlier answer has set it.
        const auto range = findContentRange(head.rawHeaders);
        if (!range || !range->first || !range->total || (first && static_cast<uint64_t>(*range->first) != *first) ||
            (total != 0 && static_cast<uint64_t>(*range->total) != total)) {
            mismatch = true;
            return false;
        }
        total = static_cast<uint64_t>(*range->total);
        if (!pinned)
            version = answered;
        return true;
    };
    ranged.onBody = [&](const char* data, size_t size) {
        fetched_ += size;
        // The data is handed on before the pacer waits, so a piece that has arrived is already
        // with the caller when a pause or stop cuts the wait short.
        if (!onBody(data, size))
            return false;
        auto interrupted = [&] { return stopIsRequested() || (endOnPause && paused()); };
        if (interrupted() || !pacer_.take(static_cast<int64_t>(size), interrupted)) {
            pauseEnded = !stopIsRequested();
            return false;
        }
        return true;
    };
    HttpResult result;
    const int status = sendWithRetry(&ranged, &result);
    // The flags set by the callbacks are looked at before the status, since a request ended by
    // onHead would otherwise be reported as a mere HTTP status, and NoRanges would turn into a
    // failure.
    if (changed)
        return Failure{"the archive changed on the server since it was checked"};
    if (noRanges)
        return RangeAnswer::NoRanges;
    if (pauseEnded && !stopIsRequested())
        return RangeAnswer::Paused;
    if (mismatch)
        return Failure{"the server answered for another range"};
    if (status != 206)
        return Failure{status == 0 ? "no answer (" + result.errorText + ")" : "HTTP " + std::to_string(status)};
    // An Aborted outcome after a 206 still counts as Served, so the bytes may be fewer than asked
    // for. A caller that needs an exact length has to compare it, as readDirectory does for the
    // directory.
    if (!result.ok() && result.outcome != HttpOutcome::Aborted)
        return Failure{"the transfer broke off (" + result.errorText + ")"};
    return RangeAnswer::Served;
}

// Finds the directory in up to four requests: a small tail, a longer tail if that shows no end
// record, the zip64 record if one is needed, and the part of the directory that lies before the
// tail. Anything but Served is passed on at once; on NoRanges archive.size holds the stated
// length, which fetchWhole uses for its free space check. The entries are stored only after the
// whole directory has been parsed.
Result<RemoteArchives::RangeAnswer> RemoteArchives::readDirectory(RemoteArchive& archive)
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
    Result<RangeAnswer> answer =
        fetchRange(archive.target, std::nullopt, firstTailBytes, collect(tail), total, archive.version);
    if (answer == RangeAnswer::NoRanges)
        archive.size = total;  // as the answer's length states it, 0 when it does not
    if (answer != RangeAnswer::Served)
        return answer;
    TailReading reading = readArchiveTail(tail, total);
    // A long archive comment can push the end record out of the small tail. The longer request is
    // made only if it can show more: for an archive of 9,000 bytes the first tail already holds
    // everything.
    if (reading.status == TailReading::Status::Invalid && tail.size() < std::min(total, archiveTailBytes)) {
        tail.clear();
        answer = fetchRange(archive.target, std::nullopt, archiveTailBytes, collect(tail), total, archive.version);
        if (answer != RangeAnswer::Served)
            return answer;
        reading = readArchiveTail(tail, total);
    }
    // A tail longer than the stated total would make the unsigned subtraction for tailStart wrap
    // around.
    if (tail.size() > total)
        reading.status = TailReading::Status::Invalid;
    if (reading.status == TailReading::Status::NeedZip64) {
        std::string record;
        // The last byte is inclusive, so this asks for 56 bytes, the fixed part of a zip64 end
        // record.
        answer = fetchRange(archive.target, reading.zip64RecordOffset, reading.zip64RecordOffset + 55, collect(record),
                            total, archive.version);
        if (answer != RangeAnswer::Served)
            return answer;
        const auto location = readZip64EndRecord(record, reading.zip64RecordOffset, total);
        reading.status = location ? TailReading::Status::Found : TailReading::Status::Invalid;
        if (location)
            reading.location = *location;
    }
    if (reading.status != TailReading::Status::Found)
        return Failure{"no zip directory at the archive's end"};
    const DirectoryLocation& location = reading.location;
    if (location.size > maxDirectoryBytes)
        return Failure{"a directory of " + std::to_string(location.size) + " bytes"};
    const uint64_t tailStart = total - tail.size();
    std::string directory;
    // With a total of 1,000,000 and a tail of 16,384 bytes, tailStart is 983,616. A directory at
    // 985,000 is cut out of the tail. One at 980,000 with 10,000 bytes needs 980,000 to 983,615
    // from the server, 3,616 bytes, and takes the remaining 6,384 from the start of the tail.
    if (location.offset >= tailStart) {
        directory = tail.substr(static_cast<size_t>(location.offset - tailStart), static_cast<size_t>(location.size));
    } else if (location.size > 0) {
        // Only what the tail lacks; the rest of the directory is in the tail already.
        const uint64_t end = std::min(location.offset + location.size, tailStart);
        answer = fetchRange(archive.target, location.offset, end - 1, collect(directory), total, archive.version);
        if (answer != RangeAnswer::Served)
            return answer;
        // A short piece would shift the bytes appended from the tail and garble the records after
        // the gap.
        if (directory.size() != end - location.offset)
            return Failure{"the directory arrived cut"};
        const uint64_t rest = location.offset + location.size - end;
        directory.append(tail, 0, static_cast<size_t>(rest));
    }
    auto entries = readCentralDirectory(directory, location);
    if (!entries)
        return Failure{"the archive's directory is damaged"};
    archive.size = total;
    archive.entries = std::move(*entries);
    return RangeAnswer::Served;
}

// Downloads the whole archive to a temporary file in the install folder and lists it through a
// reader. On success the copy and the open reader stay with the archive until dropCopy; the
// failures after the download starts remove the copy first.
Outcome RemoteArchives::fetchWhole(RemoteArchive& archive)
{
    LauncherState& s = launcherState;
    uint64_t freeBytes = 0;
    // An unknown size (0) or a failed query skips the check, and the download is tried regardless.
    if (archive.size > 0 && queryTotalFreeBytes(folder_.path(), freeBytes) && freeBytes <= archive.size)
        return Failure{"too little free space for a whole copy of " + std::to_string(archive.size) + " bytes (" +
                       std::to_string(freeBytes) + " free)"};
    const std::string fileName = CZipArchive::temporaryName();
    archive.localCopy = folder_.archivePath(fileName);
    // Reset because completion is judged by this value below: a 100 left by an earlier download
    // must not count for this one.
    s.progressPercent = 0;
    s.downloadStartTime = static_cast<int64_t>(std::time(nullptr));
    DownloadReport download;
    const int result = downloadIntoFolder(s.stopRequested, s.downloadStartTime, s.progressPercent, s.mainWindow,
                                          archive.url, folder_, fileName, s.userAgent, &download);
    struct stat info {};
    if (::stat(archive.localCopy.c_str(), &info) == 0)
        fetched_ += static_cast<uint64_t>(info.st_size);
    // A nonzero result alone is not enough, since a stop also returns nonzero; only together with
    // 100 percent is the file complete.
    if (result == 0 || s.progressPercent != 100) {
        archive.dropCopy();
        return Failure{stopIsRequested() ? "stopped" : wideToUtf8(downloadEndingText(download))};
    }
    archive.reader = std::make_unique<CZipArchive>(archive.localCopy);
    if (!archive.reader->open()) {
        archive.dropCopy();
        return Failure{"the archive cannot be read"};
    }
    std::vector<CZipEntry> listed = archive.reader->listEntries();
    // A copy fetched again for a repair must be the archive that was checked.
    if (!archive.readerEntries.empty() &&
        (listed.size() != archive.readerEntries.size() ||
         !std::equal(listed.begin(), listed.end(), archive.readerEntries.begin(),
                     [](const CZipEntry& a, const CZipEntry& b) { return a.name == b.name && a.crc == b.crc; }))) {
        archive.dropCopy();
        return Failure{"the archive changed on the server since it was checked"};
    }
    archive.size = static_cast<uint64_t>(info.st_size);
    archive.readerEntries = std::move(listed);
    archive.entries.clear();
    // Same order as readerEntries, so one index serves both lists.
    for (const CZipEntry& entry : archive.readerEntries)
        archive.entries.push_back(DirectoryEntry{entry, 0, 0});
    return {};
}

// Downloads the manifest to a temporary file, reads it into memory and parses it once its SHA-256
// matches the configured one. `untrusted`, which may be null, is set for a wrong hash or a
// malformed text but not for a stop or a failed download, so a caller can tell bad content from a
// bad connection.
Result<Manifest> RemoteArchives::fetchManifest(const VouchedArchive& vouched, bool* untrusted)
{
    LauncherState& s = launcherState;
    const std::string fileName = CZipArchive::temporaryName();
    const std::string path = folder_.archivePath(fileName);
    s.downloadStartTime = static_cast<int64_t>(std::time(nullptr));
    DownloadReport download;
    const int result = downloadIntoFolder(s.stopRequested, s.downloadStartTime, s.progressPercent, s.mainWindow,
                                          utf8ToWide(vouched.manifest), folder_, fileName, s.userAgent, &download);
    const bool complete = result != 0 && s.progressPercent == 100;
    const FileReadResult text = readRegularFile(path, maxManifestBytes);
    ::unlink(path.c_str());
    if (text)
        fetched_ += text.content.size();
    if (!complete || !text) {
        // Checked first, so that a download cut short by a stop is not reported as a manifest that
        // cannot be had.
        if (stopIsRequested())
            return Failure{"stopped"};
        return Failure{"its manifest cannot be had: " +
                       (complete ? text.reason() : wideToUtf8(downloadEndingText(download)))};
    }
    if (sha256Text(text.content) != vouched.manifestSha256) {
        if (untrusted)
            *untrusted = true;
        return Failure{"its manifest is not the one the configuration vouches for (SHA-256 " +
                       sha256Text(text.content) + ")"};
    }
    auto manifest = parseManifest(text.content);
    if (!manifest) {
        if (untrusted)
            *untrusted = true;
        return Failure{"its manifest is malformed"};
    }
    return std::move(*manifest);
}

// Fills archive.sha256 with one item per entry, in the order of archive.entries. Directories and
// names the manifest lacks get an empty string, which keeps the indices aligned. An archive
// without a configured manifest succeeds with sha256 left as it is. The entries must have been
// read before this is called.
Outcome takeManifest(RemoteArchives& remote, RemoteArchive& archive, bool* untrusted)
{
    const auto vouched = launcherState.vouchedFiles.find(archive.name);
    if (vouched == launcherState.vouchedFiles.end() || vouched->second.manifest.empty())
        return {};
    const Result<Manifest> manifest = remote.fetchManifest(vouched->second, untrusted);
    if (!manifest)
        return manifest.outcome();
    if (const Outcome agrees = manifestAgrees(*manifest, archive.entries); !agrees) {
        if (untrusted)
            *untrusted = true;
        return Failure{"the archive's directory disagrees with its manifest: " + agrees.reason()};
    }
    const auto byName = manifestByName(*manifest);
    for (const DirectoryEntry& record : archive.entries) {
        const auto it = isFileEntry(record.entry) ? byName.find(record.entry.name) : byName.end();
        archive.sha256.push_back(it == byName.end() ? std::string() : it->second->sha256);
    }
    return {};
}

// Returns the archives that could be read, in the order of the configured URLs rather than of
// `names`. A failure goes into `problems` and the loop carries on with the next URL; a stop ends
// it, leaving a partial result. archiveBytes is added to, not reset.
std::vector<RemoteArchive> readRecordedArchives(RemoteArchives& remote, const std::vector<std::string>& names,
                                                bool keepCopies, std::vector<std::string>& problems,
                                                uint64_t& archiveBytes)
{
    LauncherState& s = launcherState;
    std::vector<RemoteArchive> archives;
    // Clamped to the size of the list, since the count is used for indexing.
    const int urlCount = s.urlsPresent ? std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size())) : 0;
    setStatusText(localized(L"讀取安裝檔目錄\n"));
    for (int i = 0; i < urlCount && !stopIsRequested(); ++i) {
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
        RemoteArchive archive;
        archive.name = name;
        archive.target = *target;
        archive.url = *wideUrl;
        setDetailText(utf8ToWide(name) + L"\n");
        auto answer = remote.readDirectory(archive);
        if (answer == RemoteArchives::RangeAnswer::NoRanges) {
            diagnostic("verify: %s: the server ignores ranges; the whole archive is fetched\n", name.c_str());
            archive.wholeOnly = true;
            // One whole copy at a time: the one held for an earlier archive goes first (a repair
            // fetches it again should it need it).
            for (RemoteArchive& earlier : archives)
                earlier.dropCopy();
            // A successful copy is turned into Served, so that both ways of reading go through the
            // same manifest check.
            if (const Outcome copied = remote.fetchWhole(archive); copied)
                answer = RemoteArchives::RangeAnswer::Served;
            else
                answer = Failure{copied.reason()};
            if (!keepCopies)
                archive.dropCopy();  // its listing is all a check needs
        }
        if (answer == RemoteArchives::RangeAnswer::Served) {
            if (const Outcome taken = takeManifest(remote, archive); !taken)
                answer = Failure{taken.reason()};
        }
        if (answer != RemoteArchives::RangeAnswer::Served) {
            // A stop is no fault of the archive, so it is not listed as a problem.
            if (!stopIsRequested())
                problems.push_back(name + ": not checked, " + answer.reason());
            archive.dropCopy();
            continue;
        }
        archiveBytes += archive.size;
        archives.push_back(std::move(archive));
    }
    return archives;
}

// Maps an installed path to the positions of its archive and entry. A later archive overwrites an
// earlier one: if archives 0 and 2 both hold the same path, the map points to 2. The positions are
// valid only while the vector and its entries keep their order.
std::map<std::string, std::pair<size_t, size_t>> installedEntries(const std::vector<RemoteArchive>& archives)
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

// Lists what the named archives install, by path, size and CRC. Names without a configured URL are
// reported in `unlisted`. When `stopped` is set, the files listed may be incomplete.
ArchiveListing listArchivedFiles(const InstallFolder& folder, const std::vector<std::string>& names)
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
    RemoteArchives remote(folder);
    uint64_t archiveBytes = 0;
    std::vector<RemoteArchive> archives = readRecordedArchives(remote, names, false, listing.problems, archiveBytes);
    for (RemoteArchive& archive : archives)
        archive.dropCopy();
    listing.stopped = stopIsRequested();
    // The map is ordered, so the files come out sorted by path, once per path.
    for (const auto& [path, at] : installedEntries(archives)) {
        const CZipEntry& entry = archives[at.first].entries[at.second].entry;
        listing.files.push_back(InstalledFile{path, entry.size, entry.crc});
    }
    return listing;
}
