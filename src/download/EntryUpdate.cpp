#include "download/EntryUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/ParallelFor.h"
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
#include "platform/Disk.h"
#include "platform/InstallLock.h"
#include "platform/Signals.h"

namespace {

// Files read at once while they are compared (on a disk that gains from parallel reads).
constexpr size_t maxReaders = 4;
// What one entry fetched alone costs beyond its bytes: a request and its answer's round trip, with
// up to four in flight, against a link that would meanwhile bring this much of a whole archive.
constexpr uint64_t entryRequestBytes = 64 << 10;
// The entries are fetched alone while they (with their requests) come to at most this part of the
// archive: beyond it the whole archive, extracted while it streams in, is about as quick and
// leaves less to go wrong.
constexpr uint64_t wholeArchiveShare = 2;  // one half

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

// Updates the bar and the texts every 100 ms while the work it watches goes on.
class ProgressLoop {
public:
    explicit ProgressLoop(std::function<void()> show) : show_(std::move(show)), thread_([this] { run(); }) {}
    ~ProgressLoop()
    {
        running_ = false;
        thread_.join();
        show_();
    }

private:
    void run()
    {
        while (running_) {
            show_();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::function<void()> show_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace

bool entriesAreWorthIt(uint64_t bytes, uint64_t count, uint64_t archiveBytes)
{
    return bytes + count * entryRequestBytes <= archiveBytes / wholeArchiveShare;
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

ArchiveUpdate::ArchiveUpdate(const ListedFile& file, const InstallFolder& folder)
    : file_(file), folder_(folder.path()), remote_(folder)
{
}

bool ArchiveUpdate::plan(Outcome& outcome, std::wstring& failedCheck)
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
    std::string why;
    bool untrusted = false;
    const RemoteArchives::RangeAnswer answer = remote_.readDirectory(archive_, why);
    if (answer == RemoteArchives::RangeAnswer::NoRanges) {
        diagnostic("%s: the server ignores ranges; the whole archive is downloaded\n", name.c_str());
        return false;
    }
    if (answer != RemoteArchives::RangeAnswer::Served || !takeManifest(remote_, archive_, why, &untrusted)) {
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
    const int rootFd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return false;
    std::vector<FileCondition> conditions(files.size(), FileCondition::Missing);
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
            const CZipEntry& entry = entries[files[k]].entry;
            conditions[k] = checkInstalledFile(
                rootFd, entryTarget(entry), entry.size, entry.crc, s.stopRequested, bytesRead, buffer,
                files[k] < archive_.sha256.size() ? archive_.sha256[files[k]] : std::string());
            ++filesDone;
        });
    }
    ::close(rootFd);
    if (stopIsRequested()) {
        outcome = Outcome::Stopped;
        return false;
    }

    size_t kept = 0;
    bool restorable = true;
    for (size_t k = 0; k < files.size(); ++k) {
        if (conditions[k] == FileCondition::Sound) {
            ++kept;
            continue;
        }
        const DirectoryEntry& entry = entries[files[k]];
        needed_.push_back(files[k]);
        neededBytes_ += entry.entry.compressedSize;
        restorable = restorable && EntryRestore::canRestore(entry);
    }
    const bool byEntries = kept > 0 && restorable && entriesAreWorthIt(neededBytes_, needed_.size(), archive_.size);
    diagnostic("%s: %zu of %zu files to fetch (%.2f MB of the archive's %.2f MB); %s\n", name.c_str(), needed_.size(),
               files.size(), static_cast<double>(neededBytes_) / 1048576.0,
               static_cast<double>(archive_.size) / 1048576.0,
               byEntries ? "fetching them alone" : "downloading the whole archive");
    if (!byEntries) {
        needed_.clear();
        return false;
    }
    planned_ = true;
    return true;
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
    if (!planned_) {
        Outcome outcome = Outcome::Whole;
        if (!plan(outcome, failedCheck)) {
            whole_ = outcome == Outcome::Whole;
            return outcome;
        }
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
    const auto total = static_cast<int64_t>(needed_.size());
    s.progressPercent = 0;
    s.busyAnimation = 0;
    {
        ProgressLoop progress([&] {
            const uint64_t fetched = remote_.fetched() - before;
            s.progressPercent =
                std::min(99, progressPercentOf(static_cast<int64_t>(fetched),
                                               static_cast<int64_t>(std::max<uint64_t>(neededBytes_, 1))));
            setStatusText(counterText(fetchingText, done.load(), total));
            if (!s.pauseHeld)
                setDetailText(amounts(fetchedText, fetched, neededBytes_));
        });
        fetchHeldEntries(remote_, archive_, needed_, rootFd, [&](size_t k, FetchedEntry&& result) {
            std::lock_guard guard(heldLock);
            if (result.file) {
                held.push_back(std::move(*result.file));
                ++done;
                return;
            }
            missing = true;
            badData = badData || result.badData;
            if (!stopIsRequested())
                diagnostic("%s: %s was not fetched (%s)\n", file_.name.c_str(),
                           archive_.entries[needed_[k]].entry.name.c_str(), result.why.c_str());
        });
    }
    Outcome outcome = Outcome::Complete;
    if (missing) {
        for (const HeldFile& file : held)
            discardHeldFile(rootFd, file);
        held.clear();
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
    ::close(rootFd);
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
            std::string why;
            if (placed && !placeHeldFile(rootFd, file, placing.of(file.target), &why)) {
                diagnostic("%s: %s was not put in place (%s)\n", file_.name.c_str(), joinedTarget(file.target).c_str(),
                           why.c_str());
                placed = false;
            } else if (placed) {
                killPoint("entry-placed");
            } else if (rootFd >= 0) {
                discardHeldFile(rootFd, file);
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
        placed = recordArchiveInstalled(folder_, file_.name, placedFiles(listed));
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
