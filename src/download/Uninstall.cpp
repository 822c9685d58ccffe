/*
 * Lists what an install put in place, removes the files that still pass their check, and clears
 * the record of the install last. runUninstall drives the steps: it reads the settings file, asks
 * the player, locks the folder, gets the full removal list from one of two sources by delivery
 * mode, and marks the settings file before the first removal. For the archive modes,
 * listInstalledFiles merges the install record with directories read from the server, and
 * removeInstalledFiles hands the result to removeCheckedFiles. UninstallReport passes through
 * these steps and collects what went, what stayed and what failed.
 */
#include "download/Uninstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "download/RangedDownloader.h"
#include "download/RemoteArchive.h"
#include "download/TorrentUninstall.h"
#include "download/archive/Extraction.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/InstallRecord.h"
#include "download/archive/ZipArchive.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/InstallLock.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* uninstallCaption = L"解除安裝遊戲";
constexpr const wchar_t* uninstallQuestion =
    L"確定要從以下資料夾解除安裝遊戲嗎\uFF1F\n%1\n\n您自己建立或修改過的檔案會保留。\n\n\n[是]解除安裝 / [否]取消]";
// The BitTorrent delivery's resume file and the prefix of every download and temporary file of
// ours: what the program leaves at the install folder's top besides the game.
constexpr const char* resumeFileName = ".VOXANE.part";
// Matches uninstallJournalName too, so the sweep near the end of runUninstall also takes the
// torrent verdict. That sweep must therefore wait until the removal has run to its end: an
// interrupted one still needs the journal.
constexpr std::string_view reservedPrefix = ".voxane-extract-";

// Removes the last part of target below rootFd: a file, or with AT_REMOVEDIR an empty folder (a
// symbolic link there is neither). True when it is gone by this call.
bool removeBelow(int rootFd, const std::vector<std::string>& target, int flags)
{
    const int parentFd = openEntryFolder(rootFd, target, false);
    if (parentFd < 0)
        return false;
    // With flags 0 unlinkat refuses a folder, and with AT_REMOVEDIR it refuses one that is not
    // empty, so the call itself decides and no separate test can go stale. target must have at
    // least one part, since back() is taken unchecked.
    const bool removed = ::unlinkat(parentFd, target.back().c_str(), flags) == 0;
    // The parent can be rootFd itself, which belongs to the caller and is needed for the next
    // target.
    if (parentFd != rootFd)
        ::close(parentFd);
    return removed;
}

// Everything left below folder that is not a folder: the player's files and the changed ones.
// Symbolic links are listed, never followed.
void listWhatStays(const std::string& folder, UninstallReport& report)
{
    // Paths the removal already gave a reason. Without this set a changed file would appear twice,
    // once as Changed and again as NotOurs.
    std::set<std::string> known;
    for (const KeptFile& file : report.kept)
        known.insert(file.path);
    std::error_code error;
    const fs::path root(folder);
    // The error_code forms keep the walk from throwing. The list serves the report alone: whether
    // the install folder goes is settled by rmdir in runUninstall, not by what is found here.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code typeError;
        // is_directory follows a link, so a link to a folder would pass for a folder and be left
        // out; the second test gets it listed.
        if (it->is_directory(typeError) && !it->is_symlink(typeError))
            continue;
        const std::string path = it->path().lexically_relative(root).string();
        // The lock is still held during this walk, and its file is the program's own.
        if (path == InstallLock::fileName || known.count(path))
            continue;
        report.kept.push_back(KeptFile{path, KeptFile::Reason::NotOurs});
    }
    // The entries added here come after those of the removal, so the combined list has to be put
    // back in path order.
    std::sort(report.kept.begin(), report.kept.end(),
              [](const KeptFile& a, const KeptFile& b) { return a.path < b.path; });
}

// What the archives put in place: from the install record where it has the archive, else from the
// archive's directory on the server (a folder a version without the record installed). Where two
// archives name one file, the later one in the list wrote it. False (report says why) when an
// archive's files cannot be known now: nothing is removed on a guess, and the next attempt asks
// again. An archive the publisher no longer lists and the record lacks is a problem line, and its
// files stay.
bool listInstalledFiles(const InstallFolder& folder, const std::vector<std::string>& archives,
                        std::vector<InstalledFile>& files, UninstallReport& report)
{
    const InstallRecordRead record = readInstallRecord(folder.path());
    // A missing record is an expected case and gets no message. Whatever the failure, all archives
    // then count as unrecorded and their directories are read.
    if (!record && record.failure != InstallRecordRead::Failure::Missing)
        diagnostic("uninstall: the install record in %s cannot be used; the archives' directories are read\n",
                   folder.path().c_str());
    std::vector<std::string> unrecorded;
    for (const std::string& name : archives) {
        if (!record || !record.record.archives.count(name))
            unrecorded.push_back(name);
    }
    std::map<std::string, InstalledFile> byPath;
    if (!unrecorded.empty()) {
        setStatusText(localized(L"讀取安裝檔目錄\n"));
        ArchiveListing listing = listArchivedFiles(folder, unrecorded);
        // Tested before the problems, so that a request cut short by the player is reported as a
        // stop and not as a failure.
        if (listing.stopped || launcherState.stopRequested) {
            report.stopped = true;
            return false;
        }
        if (!listing.problems.empty()) {
            report.problems = std::move(listing.problems);
            report.problems.push_back("nothing was removed");
            return false;
        }
        // These archives do not end the listing: the files of the others are still removed. The
        // lines stay in report.problems, though, so complete() is false at the end.
        for (const std::string& name : listing.unlisted)
            report.problems.push_back(name + ": the publisher no longer lists this archive; the files it put in "
                                             "place are not known and stay");
        for (InstalledFile& file : listing.files)
            byPath[file.path] = std::move(file);
    }
    // Assigning by path lets a later recorded archive replace an earlier one. If two of them
    // record a/b, first with size 10 and then with size 20, the file is checked against 20, and it
    // is removed once.
    for (const std::string& name : archives) {
        // Without a usable record this yields end(), so the test below skips the archive just as
        // it does for a name the record lacks.
        const auto recorded = record ? record.record.archives.find(name) : record.record.archives.end();
        if (recorded == record.record.archives.end())
            continue;
        for (const RecordedFile& file : recorded->second) {
            if (auto installed = installedFileOf(file))
                byPath[installed->path] = std::move(*installed);
        }
    }
    // The map gives the files in path order, one per path.
    for (auto& [path, file] : byPath)
        files.push_back(std::move(file));
    return true;
}

}  // namespace

// Cuts at each slash and drops the empty pieces, so "a//b/" gives "a" and "b", and "" or "/" gives
// no parts at all. Callers that need a last part must test for an empty result, as
// removeCheckedFiles does.
std::vector<std::string> splitInstalledPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        // find returns npos for the last part; capping it at the size keeps the length right and
        // lets start move past the end, which ends the loop.
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a reason is added. NotOurs shares the final return, which also serves a value outside the enum.
const char* keptReasonName(KeptFile::Reason reason)
{
    switch (reason) {
    case KeptFile::Reason::Changed:
        return "changed";
    case KeptFile::Reason::Unreadable:
        return "unreadable";
    case KeptFile::Reason::FailsPieceCheck:
        return "fails the piece check";
    case KeptFile::Reason::NotOurs:
        break;
    }
    return "not ours";
}

// Goes through the paths once, checking and removing one at a time, and then tries the folders
// seen on the way. The index given to check is the position in paths, so a caller can look up its
// own data for the file. A stop returns before the folders are tried; the next run gets to them,
// because a missing file still contributes its folders.
void removeCheckedFiles(int rootFd, const std::vector<std::string>& paths, const RemovalCheck& check,
                        UninstallReport& report, const std::atomic<bool>& stopRequested,
                        const std::function<void(int64_t done, int64_t total)>& progress)
{
    std::set<std::string> folders;
    int64_t done = 0;
    const auto total = static_cast<int64_t>(paths.size());
    for (size_t index = 0; index < paths.size(); ++index) {
        const std::string& path = paths[index];
        if (stopRequested) {
            report.stopped = true;
            return;
        }
        const std::vector<std::string> target = splitInstalledPath(path);
        // A path without parts has no name to remove, and removeBelow would take back() of an
        // empty list.
        if (target.empty())
            continue;
        std::string folder;
        // Collects the folders above the file but not the file itself: "a/b/c.txt" adds "a" and
        // "a/b". This happens before the check, so folders of missing files count as well.
        for (size_t i = 0; i + 1 < target.size(); ++i) {
            folder += (i ? "/" : "") + target[i];
            folders.insert(folder);
        }
        // The check runs directly before the removal, not in a pass of its own, which keeps short
        // the time in which a file could change between the two.
        switch (check(rootFd, target, index)) {
        case FileCondition::Sound:
        case FileCondition::Unchanged:
            if (removeBelow(rootFd, target, 0))
                ++report.filesRemoved;
            else
                report.problems.push_back(path + ": cannot be removed (" +
                                          std::error_code(errno, std::generic_category()).message() + ")");
            break;
        case FileCondition::Size:
        case FileCondition::Content:
            report.kept.push_back(KeptFile{path, KeptFile::Reason::Changed});
            break;
        case FileCondition::Unreadable:
            report.kept.push_back(KeptFile{path, KeptFile::Reason::Unreadable});
            break;
        // Gone already, for instance through an earlier run that was interrupted. It counts as
        // done but not as removed.
        case FileCondition::Missing:
            break;
        // The check was cut off without a verdict, so the file stays and is not listed as changed.
        case FileCondition::Stopped:
            report.stopped = true;
            return;
        }
        ++done;
        launcherState.progressPercent = progressPercentOf(done, total);
        if (progress)
            progress(done, total);
    }
    // Deepest first, so that a folder emptied by the removal of its folders goes too.
    std::vector<std::string> byDepth(folders.begin(), folders.end());
    // Depth is the number of slashes: "a/b/c" (2) comes before "a/b" (1) and "a" (0).
    std::stable_sort(byDepth.begin(), byDepth.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : byDepth) {
        // Failure is normal here and makes no problem line: a folder that still holds a kept file
        // cannot be removed.
        if (removeBelow(rootFd, splitInstalledPath(folder), AT_REMOVEDIR))
            ++report.foldersRemoved;
    }
}

// Turns the recorded size and CRC-32 into the check that removeCheckedFiles asks for. paths is
// built one to one from files; leaving out an entry would shift the index and compare a file with
// another's values.
void removeInstalledFiles(int rootFd, const std::vector<InstalledFile>& files, UninstallReport& report,
                          const std::atomic<bool>& stopRequested,
                          const std::function<void(int64_t done, int64_t total)>& progress)
{
    // One buffer serves the whole run, since the checks follow one another on the calling thread.
    std::vector<char> buffer;
    std::atomic<uint64_t> bytesRead{0};
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const InstalledFile& file : files)
        paths.push_back(file.path);
    removeCheckedFiles(
        rootFd, paths,
        [&](int fd, const std::vector<std::string>& target, size_t index) {
            return checkInstalledFile(fd, target, files[index].size, files[index].crc32, stopRequested, bytesRead,
                                      buffer);
        },
        report, stopRequested, progress);
}

// Order carries the guarantees here: list, rewrite the settings file, remove the game, sweep the
// program's own files, remove the folder, delete the settings file. Each exit before that deletion
// leaves the settings file for the next attempt.
bool runUninstall(UninstallReport& report)
{
    LauncherState& s = launcherState;
    report = UninstallReport{};
    s.progressPercent = 0;
    const std::string settingsText = readSettingsFile();
    const auto recorded = readRecordedInstall(settingsText);
    if (!recorded || recorded->folder.empty()) {
        report.problems.push_back("no install is recorded here (VOXANE.ini is missing or names no folder)");
        return false;
    }
    // An install recorded without a mode takes the configured one, so the comparison below can
    // fail only for a mode that was really recorded.
    const int32_t mode = recorded->mode.value_or(s.downloadMode);
    if (s.downloadMode != Cdn && s.downloadMode != Cdn2 && s.downloadMode != Bt) {
        report.problems.push_back("the delivery configuration names no delivery mode this program knows");
        return false;
    }
    // The mode decides both how the recorded names are read and how files are checked, so a
    // mismatch would judge the files by the wrong rule.
    if (mode != s.downloadMode) {
        report.problems.push_back("VOXANE.ini records an install of another delivery mode than the publisher names");
        return false;
    }
    s.installDir = recorded->folder;
    // The hand-over: from here on the folder is passed down in UTF-8.
    const InstallFolder installFolder(s.installDir);
    const std::string& folder = installFolder.path();
    // An uninstall that was interrupted has moved its archives from "dcomplete" to "uninstall".
    std::vector<std::string> archives = recorded->uninstalling;
    // Names still being uninstalled come first, then completed ones not yet in the list: {a, b}
    // and {b, c} give a, b, c.
    for (const std::string& name : recorded->completed) {
        if (std::find(archives.begin(), archives.end(), name) == archives.end())
            archives.push_back(name);
    }

    // Without a main window nobody can be asked, and the uninstall goes ahead.
    if (s.mainWindow &&
        s.mainWindow->showMessage(Host::Question::Uninstall, localized(uninstallQuestion, {s.installDir}),
                                  localized(uninstallCaption), Host::Buttons::YesNo,
                                  Host::Icon::Warning) == Host::Answer::No) {
        report.declined = true;
        return false;
    }

    std::error_code error;
    // When the folder is gone, as after a run that ended between rmdir and the deletion of the
    // settings file, the block is skipped and just the settings file is left to remove.
    const bool folderThere = fs::is_directory(fs::symlink_status(folder, error));
    InstallLock folderLock;
    if (folderThere) {
        if (!holdInstallFolder(folderLock, installFolder)) {
            if (s.stopRequested)
                report.stopped = true;
            else
                report.problems.push_back("the install folder " + folder +
                                          " cannot be held against other copies of VoxaneDownloader");
            return false;
        }
        std::vector<InstalledFile> files;
        std::vector<StampedFile> torrentFiles;
        // Names under uninstalling mean that an earlier run had begun removing, which tells
        // listTorrentInstall to resume. A false from either listing returns while the settings
        // file is still as it was.
        if (mode == Bt ? !listTorrentInstall(folder, archives, !recorded->uninstalling.empty(), torrentFiles, report)
                       : !listInstalledFiles(installFolder, archives, files, report))
            return false;

        // From here on no run takes the folder for a complete install.
        if (!replaceFileAtomically(settingsFilePath(), composeUninstallingText(mode, s.installDir, archives))) {
            report.problems.push_back("VOXANE.ini cannot be written; nothing was removed");
            return false;
        }
        // O_NOFOLLOW refuses a link put in the folder's place since the test above. The removals
        // then work from this descriptor, not from the path.
        const int rootFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (rootFd < 0) {
            report.problems.push_back("the install folder " + folder + " cannot be opened");
            return false;
        }
        s.busyAnimation = 0;
        setStatusText(localized(uninstallCaption) + L"\n");
        if (mode == Bt)
            removeStampedFiles(rootFd, torrentFiles, report, s.stopRequested);
        else
            removeInstalledFiles(rootFd, files, report, s.stopRequested);
        ::close(rootFd);
        // The settings file now names the archives as being uninstalled, so the next run picks up
        // from here. The sweep below must not run yet.
        if (report.stopped)
            return false;
        removeFilesIn(
            folder, [](const std::string& name) { return name == resumeFileName || name.starts_with(reservedPrefix); });
        removeReplacementLeftovers(installFolder.archivePath(resumeFileName));
        // Comes after the sweep, so that the program's own leftovers are not listed as the
        // player's files.
        listWhatStays(folder, report);
        // Let go before rmdir, which succeeds only on an empty folder. If files were kept, rmdir
        // fails and the folder stays without a problem line.
        folderLock.release();
        if (::rmdir(folder.c_str()) == 0)
            ++report.foldersRemoved;
    }
    // Catches a stop that came after the last file, or while there was no folder to work on.
    if (s.stopRequested) {
        report.stopped = true;
        return false;
    }
    // Last: until here the next uninstall knows the folder and the archives.
    report.settingsRemoved = ::unlink(settingsFilePath().c_str()) == 0 || errno == ENOENT;
    if (!report.settingsRemoved)
        report.problems.push_back("VOXANE.ini cannot be removed");
    s.progressPercent = 100;
    diagnostic("uninstall: %lld files and %lld folders removed from %s, %zu kept\n",
               static_cast<long long>(report.filesRemoved), static_cast<long long>(report.foldersRemoved),
               folder.c_str(), report.kept.size());
    // Can be false although the settings file is gone, for example when one game file could not be
    // removed.
    return report.complete();
}
