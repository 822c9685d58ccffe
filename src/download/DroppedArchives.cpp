/*
 * Works out which archives are known locally but no longer listed, and deletes the files that only
 * those put in place. The paths of the listed archives are gathered first and subtracted from the
 * recorded files of the dropped ones; removeInstalledFiles takes the rest and fills a report. That
 * report decides whether the install record is rewritten, and only then do the completed list and
 * the settings file change. An early return leaves the completed list as it was, so a later run
 * can find the same names again.
 */
#include "download/DroppedArchives.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/FetchLoop.h"
#include "download/RemoteArchive.h"
#include "download/Uninstall.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/InstallRecord.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "platform/Signals.h"

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of the archives the configuration lists, as the completed list records them.
std::vector<std::string> listedArchives()
{
    const LauncherState& s = launcherState;
    // The count is held between 0 and the number of URLs, so the loop stays inside the vector: a
    // count of 5 with 3 URLs gives 3, and -1 gives 0.
    const int urlCount = s.urlsPresent ? std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size())) : 0;
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(urlCount));
    for (int i = 0; i < urlCount; ++i)
        names.push_back(fileNameFromUrl(s.urls[static_cast<size_t>(i)]));
    return names;
}

// The paths of every file the listed archives put in place: from the record, else from the
// archive's directory on the server. False when a directory cannot be read (stopped says whether
// a stop ended it).
bool listedFilePaths(const InstallFolder& folder, const InstallRecord& record, const std::vector<std::string>& listed,
                     std::set<std::string>& paths, bool& stopped)
{
    // Collected without duplicates, so that one listArchivedFiles call covers every listed archive
    // the record lacks.
    std::vector<std::string> unrecorded;
    for (const std::string& name : listed) {
        const auto recorded = record.archives.find(name);
        if (recorded == record.archives.end()) {
            if (!contains(unrecorded, name))
                unrecorded.push_back(name);
            continue;
        }
        for (const RecordedFile& file : recorded->second) {
            // A recorded file for which installedFileOf gives nothing adds no path.
            if (const auto installed = installedFileOf(file))
                paths.insert(installed->path);
        }
    }
    if (unrecorded.empty())
        return true;
    ArchiveListing listing = listArchivedFiles(folder, unrecorded);
    // Settled before the problems are looked at, so that a listing cut short by a stop is reported
    // as a stop and not as an unreadable directory.
    stopped = listing.stopped || launcherState.stopRequested;
    if (stopped)
        return false;
    for (const std::string& problem : listing.problems)
        diagnostic("%s\n", problem.c_str());
    // One problem is enough to fail: with an incomplete set of paths, the caller would take a file
    // that a listed archive owns for one nobody needs. The paths gathered so far stay in the set,
    // and the caller drops it.
    if (!listing.problems.empty())
        return false;
    for (const InstalledFile& file : listing.files)
        paths.insert(file.path);
    return true;
}

}  // namespace

DroppedRemoval removeDroppedArchives(const InstallFolder& installFolder)
{
    LauncherState& s = launcherState;
    const std::vector<std::string> listed = listedArchives();
    if (listed.empty())
        return DroppedRemoval::Done;
    const std::string& folder = installFolder.path();
    InstallRecordRead read = readInstallRecord(folder);
    // Going on with an empty record here would make every dropped archive look unrecorded and take
    // it off the completed list, although its files may still be on record.
    if (read.failure == InstallRecordRead::Failure::Unreadable) {
        diagnostic("the install record %s cannot be read; files a new version dropped stay for now\n",
                   installRecordPath(folder).c_str());
        return DroppedRemoval::Done;
    }
    InstallRecord& record = read.record;  // empty when missing or damaged

    // In the order they were installed (a later archive wrote a file both name), then those
    // recorded but never completed (a kill came between the two; they were placed last).
    std::vector<std::string> dropped;
    for (const std::string& name : s.completedFiles) {
        if (!contains(listed, name) && !contains(dropped, name))
            dropped.push_back(name);
    }
    for (const auto& [name, files] : record.archives) {
        if (!contains(listed, name) && !contains(dropped, name))
            dropped.push_back(name);
    }
    if (dropped.empty())
        return DroppedRemoval::Done;

    // Only names with a record can lead to file removal. The others stay in dropped, so they still
    // leave the completed list at the end.
    std::vector<std::string> recorded;
    for (const std::string& name : dropped) {
        if (record.archives.count(name))
            recorded.push_back(name);
        else
            diagnostic("%s: no longer listed; the files it put in place were not recorded, so they stay\n",
                       name.c_str());
    }

    if (!recorded.empty()) {
        std::set<std::string> keep;
        bool stopped = false;
        if (!listedFilePaths(installFolder, record, listed, keep, stopped)) {
            if (stopped)
                return DroppedRemoval::Stopped;
            diagnostic("what the listed archives hold cannot be known now; files a new version dropped stay for "
                       "now\n");
            return DroppedRemoval::Done;
        }
        // Keyed by path, so a file that several dropped archives name is removed once. The later
        // archive overwrites the earlier entry: if a and then b installed the same path, b's size
        // and CRC-32 are the ones compared with the disk.
        std::map<std::string, InstalledFile> byPath;
        for (const std::string& name : recorded) {
            // The lookup with [] adds no empty entry, since recorded holds only names found in the
            // record above.
            for (const RecordedFile& file : record.archives[name]) {
                auto installed = installedFileOf(file);
                if (installed && !keep.count(installed->path))
                    byPath[installed->path] = std::move(*installed);
            }
        }
        std::vector<InstalledFile> files;
        files.reserve(byPath.size());
        for (auto& [path, file] : byPath)
            files.push_back(std::move(file));

        UninstallReport report;
        if (!files.empty()) {
            // O_NOFOLLOW makes the open fail when the last part of the folder's path is a symbolic
            // link, so nothing is removed through one.
            const int rootFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (rootFd < 0) {
                diagnostic("the install folder %s cannot be opened; files a new version dropped stay for now\n",
                           folder.c_str());
                return DroppedRemoval::Done;
            }
            const auto show = [](int64_t done, int64_t total) {
                setDetailText(localized(L"正在移除新版本不再使用的檔案：%1 / %2",
                                        {wideIntegerText(done), wideIntegerText(total)}));
            };
            s.progressPercent = 0;
            s.workingIndicator = true;
            // Shown once before the removal starts, so that the total is visible before the first
            // callback.
            show(0, static_cast<int64_t>(files.size()));
            removeInstalledFiles(rootFd, files, report, s.stopRequested, [&show](int64_t done, int64_t total) {
                show(done, total);
                killPoint("dropped-file-removed");
            });
            ::close(rootFd);
            // Switched off before the stop is checked, so that neither way out leaves the
            // indicator running.
            s.workingIndicator = false;
            if (report.stopped)
                return DroppedRemoval::Stopped;
        }
        // A kept file is only reported and does not hold back the record update below: once its
        // archive leaves the record, later runs no longer consider it. A problem, by contrast,
        // keeps the archives on record.
        for (const KeptFile& file : report.kept)
            diagnostic("%s stays: %s\n", file.path.c_str(),
                       file.reason == KeptFile::Reason::Changed ? "it was changed after it was installed"
                                                                : "it cannot be read");
        for (const std::string& problem : report.problems)
            diagnostic("%s\n", problem.c_str());
        if (!files.empty())
            diagnostic("%lld file(s) and %lld folder(s) that the new version no longer uses removed\n",
                       static_cast<long long>(report.filesRemoved), static_cast<long long>(report.foldersRemoved));
        // Recorded still, so that the next run removes what is left.
        if (!report.problems.empty())
            return DroppedRemoval::Done;
        killPoint("dropped-files-removed");

        // Reached also when files was empty because listed archives name all the paths: nothing is
        // deleted then, but the dropped archives still leave the record.
        for (const std::string& name : recorded)
            record.archives.erase(name);
        if (!writeInstallRecord(folder, record)) {
            diagnostic("the install record %s cannot be written; the archives no longer listed stay in it\n",
                       installRecordPath(folder).c_str());
            return DroppedRemoval::Done;
        }
        killPoint("dropped-record-written");
    }

    // Takes out the dropped names with and without a record, then saves the shortened list. This
    // comes after the record is written: in the other order, a kill between the two would leave
    // recorded archives that the completed list no longer names.
    std::erase_if(s.completedFiles, [&dropped](const std::string& name) { return contains(dropped, name); });
    writeSettingsFile(composeSettingsText(s.downloadMode, s.installDir, &s.completedFiles));
    return DroppedRemoval::Done;
}
