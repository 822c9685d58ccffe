/*
 * Checks an install against what was delivered and, on request, repairs what is damaged. runVerify
 * holds the install folder and chooses by delivery mode: verifyTorrentPayload for BitTorrent,
 * verifyArchives for the archive modes. verifyArchives makes one FileJob per installed file from
 * the archives' entries, reads the files in parallel, and passes the failed jobs to repairDamaged
 * while the folder and the archives are still open. Results gather in VerifyReport, whose sound()
 * gives the verdict, while launcherState carries the progress and the stop request.
 */
#include "download/Verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "common/Format.h"
#include "common/ParallelFor.h"
#include "common/ProgressLoop.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/BitTorrentVerify.h"
#include "download/FetchLoop.h"
#include "download/RangedDownloader.h"
#include "download/RemoteArchive.h"
#include "download/Repair.h"
#include "download/archive/Extraction.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/InstalledFiles.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Disk.h"
#include "platform/InstallLock.h"

namespace {

// Files read at once during a check (on a disk that gains from parallel reads).
constexpr size_t maxReaders = 4;

// Conditions without a case of their own become Content, so a new FileCondition lands there
// silently. verifyArchives filters out Sound before it calls this.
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

// Works in phases: read the archives' directories, plan the jobs, check, collect the damage,
// repair. Each way out runs cleanUp, and once rootFd is open it must be closed too.
void verifyArchives(const InstallFolder& installFolder, bool repair, VerifyReport& report)
{
    LauncherState& s = launcherState;
    const std::string& folder = installFolder.path();
    RemoteArchives remote(installFolder);
    std::vector<RemoteArchive> archives =
        readRecordedArchives(remote, s.completedFiles, repair, report.problems, report.archiveBytes);

    // Must run last: repair works with the same remote and archives, so an earlier call would miss
    // bytes it fetches and drop copies it may need.
    auto cleanUp = [&archives, &report, &remote] {
        report.bytesFetched = remote.fetched();
        for (RemoteArchive& archive : archives)
            archive.dropCopy();
    };
    if (stopIsRequested()) {
        cleanUp();
        report.stopped = true;
        return;
    }

    // Each installed file once, matched against the entry that extraction wrote last.
    std::vector<FileJob> jobs;
    // The denominator of the progress, which goes by bytes so that one large file does not look
    // like a standstill.
    uint64_t totalBytes = 0;
    // at holds two indices, the archive and the entry within it. Jobs keep these instead of
    // pointers, so the order of archives and their entries must not change while jobs are in use.
    for (const auto& [path, at] : installedEntries(archives)) {
        const CZipEntry& entry = archives[at.first].entries[at.second].entry;
        totalBytes += entry.size;
        jobs.push_back(FileJob{path, entryTarget(entry), at.first, at.second, FileCondition::Sound});
    }

    // An empty folder means the current directory, as open would fail on an empty path.
    const int rootFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        report.problems.push_back("the install folder " + folder + " cannot be opened");
        cleanUp();
        return;
    }

    // The check: every file read through, in parallel where the disk gains from it.
    std::atomic<uint64_t> bytesRead{0};
    // Atomic because the readers add to both counters while the progress display reads them.
    std::atomic<int64_t> filesDone{0};
    const auto total = static_cast<int64_t>(jobs.size());
    s.busyAnimation = 0;
    s.workingIndicator = true;
    setStatusText(counterText(L"檢查遊戲檔案: %1 / %2\n", 0, total));
    {
        // The enclosing block ends the progress loop before the code below sets the final texts,
        // so a late update cannot overwrite them.
        ProgressLoop progress([&] {
            const uint64_t read = bytesRead.load();
            s.progressPercent = progressPercentOf(static_cast<int64_t>(read), static_cast<int64_t>(totalBytes));
            setStatusText(counterText(L"檢查遊戲檔案: %1 / %2\n", filesDone.load(), total));
            setDetailText(localized(L"已檢查 %1 M / %2 M\n", {mebibytesText(read), mebibytesText(totalBytes)}));
        });
        // No lock is needed for the jobs: each call writes the condition of its own index and just
        // reads the archives.
        inParallel(jobs.size(), readersFor(rootFd, maxReaders), [&](size_t i) {
            // One buffer per thread, kept from file to file; a shared one would mix the contents
            // of files read at the same time.
            thread_local std::vector<char> buffer;
            FileJob& job = jobs[i];
            const RemoteArchive& archive = archives[job.archive];
            const CZipEntry& entry = archive.entries[job.entry].entry;
            // An archive without SHA-256 values passes an empty string. Where it has them, the
            // list is indexed like its entries.
            job.condition =
                checkInstalledFile(rootFd, job.target, entry.size, entry.crc, s.stopRequested, bytesRead, buffer,
                                   archive.sha256.empty() ? std::string() : archive.sha256[job.entry]);
            // A file cut off by a stop has no verdict and is not counted, so filesChecked covers
            // finished checks only.
            if (job.condition != FileCondition::Stopped)
                ++filesDone;
        });
    }
    report.bytesRead = bytesRead.load();
    report.filesChecked = filesDone.load();
    // The conditions cannot be used after a stop: a job not reached still has its initial Sound,
    // and one cut off would be reported as damaged.
    if (stopIsRequested()) {
        ::close(rootFd);
        cleanUp();
        report.stopped = true;
        return;
    }
    s.progressPercent = 100;
    setStatusText(counterText(L"檢查遊戲檔案: %1 / %2\n", total, total));

    // Holds indices into jobs, filled in step with report.damaged: if jobs 1 and 4 fail, it is {1,
    // 4} and report.damaged has those two files in the same order. Sorting by path is left to
    // runVerify, after the repair.
    std::vector<size_t> damaged;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].condition != FileCondition::Sound) {
            damaged.push_back(i);
            report.damaged.push_back(DamagedFile{jobs[i].path, reasonOf(jobs[i].condition), false});
        }
    }

    if (repair && !damaged.empty())
        repairDamaged(remote, archives, jobs, damaged, rootFd, report);
    ::close(rootFd);
    cleanUp();
}

}  // namespace

// A repaired file no longer counts against the install: three damaged and three repaired is sound,
// two repaired is not. With no damage all_of is true, so the first test is what keeps a check that
// could not be made from passing.
bool VerifyReport::sound() const
{
    if (stopped || !problems.empty())
        return false;
    return std::all_of(damaged.begin(), damaged.end(), [](const DamagedFile& file) { return file.repaired; });
}

// Content shares the final return, and without a default case a compiler can warn when a reason is
// added.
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

// Failures do not return early: they leave a line in the report and fall through to the common
// end, which sorts, takes the time and sets the closing text.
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
        // The hand-over: from here on the folder is passed down in UTF-8.
        const InstallFolder folder(s.installDir);
        InstallLock folderLock;
        if (!holdInstallFolder(folderLock, folder)) {
            // Waiting for the lock can be ended by the player, which is a stop and not a problem.
            if (s.stopRequested)
                report.stopped = true;
            else
                report.problems.push_back("the install folder " + folder.path() +
                                          " cannot be held against other copies of VoxaneDownloader");
        } else if (mode == Bt) {
            verifyTorrentPayload(folder, repair, report);
        } else {
            verifyArchives(folder, repair, report);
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
        // Counts what is still damaged after a repair. Zero here means that problem lines alone
        // made the result unsound, so the text says the check could not be completed instead of
        // naming a number.
        const auto left = std::count_if(report.damaged.begin(), report.damaged.end(),
                                        [](const DamagedFile& file) { return !file.repaired; });
        setDetailText(left > 0
                          ? localized(L"檢查完畢,有 %1 個檔案損壞\n", {wideIntegerText(static_cast<int64_t>(left))})
                          : localized(L"檢查未能完成\n"));
    }
    return sound;
}
