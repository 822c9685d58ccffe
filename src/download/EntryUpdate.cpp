#include "download/EntryUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/ParallelFor.h"
#include "common/ProgressLoop.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/HttpParsing.h"
#include "download/RangedDownloader.h"
#include "download/Repair.h"
#include "download/archive/Extraction.h"
#include "download/archive/InstallRecord.h"
#include "download/archive/InstalledFiles.h"
#include "download/archive/Manifest.h"
#include "download/archive/ZipArchive.h"
#include "launch/LauncherState.h"
#include "platform/BackgroundSync.h"
#include "platform/Disk.h"
#include "platform/InstallLock.h"
#include "platform/Signals.h"

namespace {

// Files read at once while they are compared (on a disk that gains from parallel reads).
constexpr size_t maxReaders = 4;
// What one entry fetched alone costs beyond its bytes: a request and its answer's round trip, with
// up to four in flight, against a link that would meanwhile bring this much of a whole archive.
// (On loopback the round trip costs next to nothing; this is the figure for a player's link.)
constexpr uint64_t entryRequestBytes = 64 << 10;
// The entries are fetched alone while they (with their requests) come to at most this part of the
// archive. Measured (bench/update-vs-full --sweep, 100 MB/s per connection): the entries alone
// were quicker than the whole archive at every share up to four fifths of the archive's bytes
// (1.96 s against 3.14 s there, and 0.30 s against 1.71 s at 3 %), since the whole archive is
// extracted and checked in full; on a link that the bytes alone limit, time follows the bytes. The
// last quarter is left to the whole archive for the requests' cost on slow links and because it
// leaves less to go wrong.
constexpr uint64_t entriesShareNumerator = 3;
constexpr uint64_t entriesShareDenominator = 4;
// The held files are pushed to the disk after every this many bytes of them.
constexpr uint64_t heldWritebackStep = 8 << 20;

constexpr const wchar_t* checkingText = L"檢查遊戲檔案: %1 / %2\n";
constexpr const wchar_t* checkedText = L"已檢查 %1 M / %2 M\n";
constexpr const wchar_t* fetchingText = L"更新遊戲檔案: %1 / %2\n";
constexpr const wchar_t* fetchedText = L"已下載 %1 M / %2 M\n";
constexpr const wchar_t* untrustedText = L"安裝檔清單與設定不符";
constexpr const wchar_t* badEntryText = L"下載的遊戲檔案未通過檢查";

std::wstring amounts(const wchar_t* text, uint64_t done, uint64_t total)
{
    return localized(text, {mebibytesText(done), mebibytesText(total)});
}

// VOXANE_UPDATE_FETCH (EntryUpdate.h), read once.
enum class FetchRule { Measured, Entries, Whole };
FetchRule fetchRule()
{
    static const FetchRule rule = [] {
        const char* text = std::getenv("VOXANE_UPDATE_FETCH");
        const std::string wanted = text ? text : "";
        return wanted == "entries" ? FetchRule::Entries : wanted == "whole" ? FetchRule::Whole : FetchRule::Measured;
    }();
    return rule;
}

}  // namespace

bool entriesAreWorthIt(uint64_t bytes, uint64_t count, uint64_t archiveBytes)
{
    return bytes + count * entryRequestBytes <= archiveBytes / entriesShareDenominator * entriesShareNumerator;
}

bool folderHoldsGameFiles(const std::string& folder, const std::vector<std::string>& archiveNames)
{
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == ".." || name == InstallLock::fileName || CZipArchive::isTemporaryName(name) ||
            std::find(archiveNames.begin(), archiveNames.end(), name) != archiveNames.end())
            continue;
        found = true;
        break;
    }
    ::closedir(dir);
    return found;
}

// The entries the comparison finds to fetch, handed to the fetching threads as they are found.
class ArchiveUpdate::EntryQueue {
public:
    void add(size_t index)
    {
        std::lock_guard guard(lock_);
        waiting_.push_back(index);
        wake_.notify_all();
    }
    // Whether the entries found so far may be fetched before the comparison ends.
    void allow(bool allowed)
    {
        std::lock_guard guard(lock_);
        allowed_ = allowed;
        wake_.notify_all();
    }
    // Every entry is found: those still waiting are fetched, and then no more.
    void close()
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        wake_.notify_all();
    }
    // Nothing more is fetched (the whole archive it is, or a stop).
    void abandon()
    {
        std::lock_guard guard(lock_);
        abandoned_ = true;
        wake_.notify_all();
    }
    // The next entry to fetch, once there is one; nullopt when no more will come.
    std::optional<size_t> next()
    {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return abandoned_ || closed_ || (allowed_ && !waiting_.empty()); });
        if (abandoned_ || waiting_.empty())
            return std::nullopt;
        const size_t index = waiting_.front();
        waiting_.pop_front();
        return index;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<size_t> waiting_;
    bool allowed_ = false;
    bool closed_ = false;
    bool abandoned_ = false;
};

ArchiveUpdate::ArchiveUpdate(const ListedFile& file, const InstallFolder& folder, bool trustRecord)
    : file_(file), folder_(folder.path()), trustRecord_(trustRecord), remote_(folder)
{
}

bool ArchiveUpdate::readDirectory(Outcome& outcome, std::wstring& failedCheck)
{
    LauncherState& s = launcherState;
    const std::string& name = file_.name;
    outcome = Outcome::Whole;
    // Entries fetched alone can be checked against a manifest, never against the whole archive's
    // SHA-256: where only that is vouched for, only the whole archive serves.
    if (const auto vouched = s.vouchedFiles.find(name);
        vouched != s.vouchedFiles.end() && !vouched->second.sha256.empty() && vouched->second.manifest.empty())
        return false;
    struct stat partial {};
    if (::lstat(file_.path.c_str(), &partial) == 0)
        return false;  // a whole download under way goes on

    setStatusText(localized(L"讀取安裝檔目錄\n"));
    setDetailText(utf8ToWide(name) + L"\n");
    archive_ = RemoteArchive{};
    archive_.name = name;
    archive_.url = file_.url;
    const auto target = splitDownloadUrl(file_.url);
    if (!target)
        return false;
    archive_.target = *target;
    bool untrusted = false;
    const Result<RemoteArchives::RangeAnswer> answer = remote_.readDirectory(archive_);
    std::string why = answer.reason();
    if (answer == RemoteArchives::RangeAnswer::NoRanges) {
        diagnostic("%s: the server ignores ranges; the whole archive is downloaded\n", name.c_str());
        return false;
    }
    bool listed = answer == RemoteArchives::RangeAnswer::Served;
    if (listed) {
        const ::Outcome taken = takeManifest(remote_, archive_, &untrusted);
        listed = taken.ok();
        why = taken.reason();
    }
    if (!listed) {
        if (stopIsRequested()) {
            outcome = Outcome::Stopped;
        } else if (untrusted) {
            diagnostic("%s: %s\n", name.c_str(), why.c_str());
            failedCheck = localized(untrustedText);
            outcome = Outcome::FailedCheck;
        } else {
            diagnostic("%s: its directory cannot be read (%s); the whole archive is downloaded\n", name.c_str(),
                       why.c_str());
        }
        return false;
    }

    return true;
}

ArchiveUpdate::Decision ArchiveUpdate::compare(EntryQueue& queue)
{
    LauncherState& s = launcherState;
    const std::string& name = file_.name;
    // Every file the archive puts in place once (the entry extraction writes last), compared.
    const std::vector<DirectoryEntry>& entries = archive_.entries;
    std::map<std::string, size_t> byPath;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (isFileEntry(entries[i].entry)) {
            if (const auto target = entryTarget(entries[i].entry); !target.empty())
                byPath[joinedTarget(target)] = i;
        }
    }
    std::vector<size_t> files;
    uint64_t totalBytes = 0;
    for (const auto& [path, index] : byPath) {
        files.push_back(index);
        totalBytes += entries[index].entry.size;
    }
    const auto shaOf = [&](size_t index) {
        return index < archive_.sha256.size() ? archive_.sha256[index] : std::string();
    };
    // The stamp of each file that the install record knows to hold its entry's bytes.
    std::vector<std::optional<FileStamp>> known(entries.size());
    if (trustRecord_) {
        if (const InstallRecordRead read = readInstallRecord(folder_)) {
            for (const auto& [archive, recorded] : read.record.archives) {
                for (const RecordedFile& file : recorded) {
                    const auto installed = installedFileOf(file);
                    const auto found = installed ? byPath.find(installed->path) : byPath.end();
                    if (!file.stamp || found == byPath.end())
                        continue;
                    const CZipEntry& entry = entries[found->second].entry;
                    if (file.size == entry.size && file.crc32 == entry.crc && file.sha256 == shaOf(found->second))
                        known[found->second] = file.stamp;
                }
            }
        }
    }
    // The largest first: the readers end together rather than one of them finishing a large file
    // alone, and the largest of the entries to fetch are on their way first.
    std::stable_sort(files.begin(), files.end(),
                     [&](size_t a, size_t b) { return entries[a].entry.size > entries[b].entry.size; });
    const int rootFd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return Decision::Whole;
    const FetchRule rule = fetchRule();
    std::mutex neededLock;
    uint64_t checkedBytes = 0;         // compressed, of the entries compared so far; under neededLock
    size_t kept = 0;                   // under neededLock
    size_t unread = 0;                 // kept by their stamps; under neededLock
    bool restorable = true;            // under neededLock
    std::atomic<bool> settled{false};  // the whole archive it is, whatever the rest of the files are like
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<int64_t> filesDone{0};
    const auto count = static_cast<int64_t>(files.size());
    s.progressPercent = 0;
    {
        ProgressLoop progress([&] {
            s.progressPercent =
                progressPercentOf(static_cast<int64_t>(bytesRead.load()), static_cast<int64_t>(totalBytes));
            setStatusText(counterText(checkingText, filesDone.load(), count));
            setDetailText(amounts(checkedText, bytesRead.load(), totalBytes));
        });
        inParallel(files.size(), readersFor(rootFd, maxReaders), [&](size_t k) {
            thread_local std::vector<char> buffer;
            if (settled.load(std::memory_order_relaxed))
                return;
            const DirectoryEntry& entry = entries[files[k]];
            const FileCondition condition =
                checkInstalledFile(rootFd, entryTarget(entry.entry), entry.entry.size, entry.entry.crc, s.stopRequested,
                                   bytesRead, buffer, shaOf(files[k]), known[files[k]] ? &*known[files[k]] : nullptr);
            ++filesDone;
            if (condition == FileCondition::Stopped)
                return;
            std::lock_guard guard(neededLock);
            checkedBytes += entry.entry.compressedSize;
            if (condition == FileCondition::Sound || condition == FileCondition::Unchanged) {
                ++kept;
                unread += condition == FileCondition::Unchanged;
            } else {
                needed_.push_back(files[k]);
                neededBytes_ += entry.entry.compressedSize;
                restorable = restorable && EntryRestore::canRestore(entry);
                if (restorable)
                    queue.add(files[k]);
            }
            // Fetching goes on beside the comparison while what it needs is, so far, a small
            // enough part of what it compared; once even the files compared so far need too much
            // of the archive, the rest is not worth reading.
            const bool affordable = entriesAreWorthIt(neededBytes_, needed_.size(), archive_.size);
            if (!restorable || (rule == FetchRule::Measured && !affordable)) {
                settled = true;
                queue.abandon();
            } else {
                queue.allow(
                    rule == FetchRule::Entries ||
                    (rule == FetchRule::Measured && entriesAreWorthIt(neededBytes_, needed_.size(), checkedBytes)));
            }
        });
    }
    ::close(rootFd);
    if (stopIsRequested()) {
        queue.abandon();
        return Decision::Stopped;
    }
    const bool byEntries =
        !settled && kept > 0 && restorable && rule != FetchRule::Whole &&
        (rule == FetchRule::Entries || entriesAreWorthIt(neededBytes_, needed_.size(), archive_.size));
    if (settled) {
        diagnostic("%s: more than the files compared so far need %zu files (%.2f MB of the archive's %.2f MB); "
                   "downloading the whole archive\n",
                   name.c_str(), needed_.size(), static_cast<double>(neededBytes_) / 1048576.0,
                   static_cast<double>(archive_.size) / 1048576.0);
    } else {
        diagnostic("%s: %zu of %zu files to fetch (%.2f MB of the archive's %.2f MB), %zu known unchanged since "
                   "they were recorded; %s\n",
                   name.c_str(), needed_.size(), files.size(), static_cast<double>(neededBytes_) / 1048576.0,
                   static_cast<double>(archive_.size) / 1048576.0, unread,
                   byEntries ? "fetching them alone" : "downloading the whole archive");
    }
    if (!byEntries) {
        queue.abandon();
        return Decision::Whole;
    }
    queue.close();
    return Decision::Entries;
}

ArchiveUpdate::Outcome ArchiveUpdate::attempt(DownloadReport& report, std::wstring& failedCheck)
{
    LauncherState& s = launcherState;
    if (whole_)
        return Outcome::Whole;
    // What this attempt received counts, whatever becomes of it.
    struct Count {
        ArchiveUpdate& update;
        ~Count()
        {
            const uint64_t now = update.remote_.fetched();
            launcherState.deliveredBytes += now - update.countedFetched_;
            update.countedFetched_ = now;
        }
    } count{*this};
    const bool comparing = !planned_;
    if (comparing) {
        Outcome outcome = Outcome::Whole;
        if (!readDirectory(outcome, failedCheck)) {
            whole_ = outcome == Outcome::Whole;
            return outcome;
        }
        needed_.clear();
        neededBytes_ = 0;
    }

    const int rootFd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        report.ending = DownloadEnding::WriteFailed;
        return Outcome::Incomplete;
    }
    std::vector<HeldFile> held;
    std::mutex heldLock;
    std::atomic<int64_t> done{0};
    bool badData = false;
    bool missing = false;
    const uint64_t before = remote_.fetched();
    EntryQueue queue;
    // The held files' data goes to the disk while the rest is compared and fetched, so that the
    // flush before they are placed finds little left to write.
    BackgroundSync writeback(rootFd, heldWritebackStep);
    if (!comparing) {
        for (const size_t index : needed_)
            queue.add(index);
        queue.close();
    }
    // The entries are fetched while the comparison goes on: the one waits on the network, the other
    // on the processor.
    std::thread fetching([&] {
        fetchHeldEntries(
            remote_, archive_, [&] { return queue.next(); }, rootFd,
            [&](size_t index, FetchedEntry&& result) {
                std::lock_guard guard(heldLock);
                if (result.file) {
                    writeback.written(archive_.entries[index].entry.size);
                    held.push_back(std::move(*result.file));
                    ++done;
                    return;
                }
                missing = true;
                badData = badData || result.badData;
                if (!stopIsRequested())
                    diagnostic("%s: %s was not fetched (%s)\n", file_.name.c_str(),
                               archive_.entries[index].entry.name.c_str(), result.why.c_str());
            });
    });
    const Decision decision = comparing ? compare(queue) : Decision::Entries;
    if (decision != Decision::Entries)
        queue.abandon();
    s.progressPercent = 0;
    s.busyAnimation = 0;
    {
        const auto total = static_cast<int64_t>(needed_.size());
        std::optional<ProgressLoop> progress;
        if (decision == Decision::Entries)
            progress.emplace([&] {
                const uint64_t fetched = remote_.fetched() - before;
                s.progressPercent =
                    std::min(99, progressPercentOf(static_cast<int64_t>(fetched),
                                                   static_cast<int64_t>(std::max<uint64_t>(neededBytes_, 1))));
                setStatusText(counterText(fetchingText, done.load(), total));
                if (!s.pauseHeld)
                    setDetailText(amounts(fetchedText, fetched, neededBytes_));
            });
        fetching.join();
    }
    Outcome outcome = decision == Decision::Entries   ? Outcome::Complete
                      : decision == Decision::Stopped ? Outcome::Stopped
                                                      : Outcome::Whole;
    if (outcome == Outcome::Complete && missing) {
        if (stopIsRequested()) {
            outcome = Outcome::Stopped;
        } else if (badData) {
            failedCheck = localized(badEntryText);
            outcome = Outcome::FailedCheck;
        } else {
            report.ending = DownloadEnding::NetworkError;
            outcome = Outcome::Incomplete;
        }
    }
    if (outcome != Outcome::Complete) {
        for (const HeldFile& file : held)
            discardHeldFile(rootFd, file);
        held.clear();
    }
    ::close(rootFd);
    if (comparing && outcome == Outcome::Whole)
        whole_ = true;
    else if (comparing && outcome != Outcome::Stopped)
        planned_ = true;
    return outcome == Outcome::Complete ? placeHeld(held, failedCheck) : outcome;
}

ArchiveUpdate::Outcome ArchiveUpdate::placeHeld(std::vector<HeldFile>& held, std::wstring& failedCheck)
{
    LauncherState& s = launcherState;
    const int rootFd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The fetched files reach the disk before any of them takes a name: a crash after a rename
    // never leaves a file whose data is lost.
    bool placed = rootFd >= 0 && ::syncfs(rootFd) == 0;
    {
        OpenFolder placing(rootFd);
        for (HeldFile& file : held) {
            if (!placed) {
                if (rootFd >= 0)
                    discardHeldFile(rootFd, file);
            } else if (const ::Outcome put = placeHeldFile(rootFd, file, placing.of(file.target)); !put) {
                diagnostic("%s: %s was not put in place (%s)\n", file_.name.c_str(), joinedTarget(file.target).c_str(),
                           put.reason().c_str());
                placed = false;
            } else {
                killPoint("entry-placed");
            }
        }
    }
    held.clear();
    placed = placed && ::syncfs(rootFd) == 0;
    if (rootFd >= 0)
        ::close(rootFd);
    if (placed) {
        std::vector<CZipEntry> listed;
        for (const DirectoryEntry& record : archive_.entries)
            listed.push_back(record.entry);
        placed = recordArchiveInstalled(folder_, file_.name, placedFiles(listed, &archive_.sha256));
    }
    if (!placed) {
        planned_ = false;  // compared anew: some files may be in place now
        needed_.clear();
        neededBytes_ = 0;
        failedCheck = localized(extractionFailedText);
        return Outcome::FailedCheck;
    }
    s.deliveredArchiveBytes += archive_.size;
    ++s.entryUpdates;
    s.progressPercent = 100;
    return Outcome::Complete;
}
