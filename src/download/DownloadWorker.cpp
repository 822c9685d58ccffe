#include "download/DownloadWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/BitTorrentDelivery.h"
#include "download/DroppedArchives.h"
#include "download/EntryUpdate.h"
#include "download/RangedDownloader.h"
#include "download/RemoteArchive.h"
#include "download/archive/Extraction.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/InstallRecord.h"
#include "download/archive/Manifest.h"
#include "download/archive/StreamExtraction.h"
#include "launch/LauncherState.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/InstallLock.h"
#include "platform/Signals.h"
#include "remote/EventReport.h"
#include "remote/RemoteConfig.h"

namespace {

std::wstring counterLine(int done, int total)
{
    return localized(L"檔案完成: %1 / %2\n", {wideIntegerText(done), wideIntegerText(total)});
}

// Size of the file at path, -1 when there is none.
int64_t sizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void showStopped()
{
    setDetailText(localized(L"下載失敗\n"));
}

// The SHA-256 of the file at path, read once from byte 0 with the bar showing how far; empty when
// it cannot be read or a stop came first.
std::string sha256OfFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const int64_t size = std::max<int64_t>(1, sizeOf(path));
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    uint64_t done = 0;
    ssize_t got = 0;
    while (!launcherState.stopRequested && (got = readAt(fd, buffer.data(), buffer.size(), done)) > 0) {
        hash.update(buffer.data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
        launcherState.progressPercent = std::min(99, progressPercentOf(static_cast<int64_t>(done), size));
    }
    ::close(fd);
    if (got != 0 || launcherState.stopRequested)
        return {};
    return hash.finish();
}

// An archive whose whole SHA-256 the configuration vouched for and matched, extracted: each placed
// file is the entry the archive holds, so where the configuration also vouches for a manifest that
// agrees with what was placed (names, sizes, CRC-32), the manifest's SHA-256 of each file is
// recorded with it, for a later update to compare with. Nothing is recorded when the manifest
// cannot be had or disagrees: the install is whole either way, and an update reads those files.
void recordManifestHashes(const InstallFolder& folder, const std::string& name, std::vector<RecordedFile>& placed)
{
    const auto vouched = launcherState.vouchedFiles.find(name);
    if (vouched == launcherState.vouchedFiles.end() || vouched->second.sha256.empty() ||
        vouched->second.manifest.empty())
        return;
    RemoteArchives remote(folder);
    const Result<Manifest> manifest = remote.fetchManifest(vouched->second);
    launcherState.deliveredBytes += remote.fetched();
    if (!manifest) {
        diagnostic("%s: %s; its files' SHA-256 is not recorded\n", name.c_str(), manifest.reason().c_str());
        return;
    }
    const auto byName = manifestByName(*manifest);
    for (const RecordedFile& file : placed) {
        const auto it = byName.find(file.name);
        if (it == byName.end() || it->second->size != file.size || it->second->crc32 != file.crc32) {
            diagnostic("%s: its manifest disagrees with the archive on %s; its files' SHA-256 is not recorded\n",
                       name.c_str(), file.name.c_str());
            return;
        }
    }
    for (RecordedFile& file : placed)
        file.sha256 = byName.at(file.name)->sha256;
}

}  // namespace

std::optional<std::wstring> checkVouchedArchive(const std::string& name, const std::string& path)
{
    const auto it = launcherState.vouchedFiles.find(name);
    if (it == launcherState.vouchedFiles.end())
        return std::nullopt;
    const VouchedArchive& vouched = it->second;
    if (vouched.size >= 0 && sizeOf(path) != vouched.size) {
        diagnostic("%s: %lld bytes, where the configuration gives %lld; starting it over\n", name.c_str(),
                   static_cast<long long>(sizeOf(path)), static_cast<long long>(vouched.size));
        return localized(archiveSizeMismatchText);
    }
    if (vouched.sha256.empty())
        return std::nullopt;
    setDetailText(localized(archiveCheckText));
    const std::string sha256 = sha256OfFile(path);
    if (sha256 == vouched.sha256)
        return std::nullopt;
    if (launcherState.stopRequested)
        return std::wstring();
    if (sha256.empty()) {
        diagnostic("%s: the downloaded archive cannot be read back to check it\n", name.c_str());
        return localized(archiveUnreadableText);
    }
    diagnostic("%s: SHA-256 %s, where the configuration gives %s; starting it over\n", name.c_str(), sha256.c_str(),
               vouched.sha256.c_str());
    return localized(archiveHashMismatchText);
}

int downloadWorker()
{
    const int32_t mode = launcherState.downloadMode;
    // The hand-over: from here on the folder is passed down in UTF-8.
    const InstallFolder folder(launcherState.installDir);
    // A resumed install whose folder was removed meanwhile would fail every download for ever:
    // the folder is made again (an empty name is left alone).
    if ((mode == Cdn || mode == Cdn2 || mode == Bt) && !folder.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(folder.path(), ignored);
    }
    // One process at a time delivers into an install folder, for the whole delivery.
    InstallLock folderLock;
    if ((mode == Cdn || mode == Cdn2 || mode == Bt) && !folder.empty() && !holdInstallFolder(folderLock, folder))
        return 0;
    if (mode == Cdn || mode == Cdn2)
        runHttpDelivery(folder);
    if (launcherState.downloadMode == Bt)
        runBitTorrentDelivery(folder);
    return 0;
}

void runHttpDelivery(const InstallFolder& folder)
{
    LauncherState& s = launcherState;
    // A configuration without "url" has no list: it is delivered like an empty one.
    const int urlCount = s.urlsPresent ? std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size())) : 0;
    bool downloadedThisRun = false;
    int failedExtractions = 0;  // of the archive in hand, in a row

    // A folder that holds the game already (an update, a lost settings file) gets only the entries
    // whose files differ, where that is the cheaper way (EntryUpdate.h).
    std::vector<std::string> archiveNames;
    archiveNames.reserve(static_cast<size_t>(urlCount));
    for (int i = 0; i < urlCount; ++i)
        archiveNames.push_back(fileNameFromUrl(s.urls[static_cast<size_t>(i)]));
    const bool gameThere = folderHoldsGameFiles(folder.path(), archiveNames);
    // The completed list survived: an update, which may trust the install record's stamps.
    const bool updating = !s.completedFiles.empty();
    std::unique_ptr<ArchiveUpdate> update;

    reportEvent("Startdownload");
    const auto showCounter = [urlCount](int done) { setStatusText(counterLine(done, urlCount)); };
    // A check that failed (failedCheck) or an extraction that did (nullopt), counted in a row.
    const auto failed = [&](const std::optional<std::wstring>& failedCheck, AttemptReport& report) {
        if (failedCheck)
            report.failedCheck = *failedCheck;
        if (++failedExtractions >= extractionAttempts) {
            if (s.mainWindow)
                s.mainWindow->showMessage(
                    Host::Question::ExtractionFailed,
                    failedCheck ? localized(L"%1,請稍後再試一次", {*failedCheck})
                                : localized(L"安裝檔解壓縮失敗,請確認安裝目錄可以寫入且空間足夠後再試一次"),
                    L"ERROR", Host::Buttons::Ok, Host::Icon::Error);
            return FileOutcome::GiveUp;
        }
        return FileOutcome::ExtractionFailed;
    };
    const auto attempt = [&](const ListedFile& file, AttemptReport& report) {
        if (gameThere) {
            if (!update || update->index() != file.index)
                update = std::make_unique<ArchiveUpdate>(file, folder, updating);
            std::wstring failedCheck;
            switch (update->attempt(report, failedCheck)) {
            case ArchiveUpdate::Outcome::Whole:
                break;
            case ArchiveUpdate::Outcome::Complete:
                killPoint("archive-recorded");
                downloadedThisRun = true;
                failedExtractions = 0;
                recordCompletedFile(file.name);
                return FileOutcome::Complete;
            case ArchiveUpdate::Outcome::Incomplete:
            case ArchiveUpdate::Outcome::Stopped:
                return FileOutcome::Incomplete;
            case ArchiveUpdate::Outcome::FailedCheck:
                return failed(failedCheck, report);
            }
        }
        // Extracts what is on disk while the download goes on; what it holds is put in place only
        // once the archive is complete, and removed when this attempt ends otherwise.
        std::optional<StreamExtraction> stream(std::in_place, file.path, folder.path());
        const int64_t onDisk = std::max<int64_t>(0, sizeOf(file.path));
        const bool downloaded = downloadListedFile(folder, file, report, &stream->watermark());
        const int64_t after = std::max<int64_t>(0, sizeOf(file.path));
        s.deliveredBytes += static_cast<uint64_t>(after >= onDisk ? after - onDisk : after);
        if (!downloaded)
            return FileOutcome::Incomplete;
        // The next archive comes over the line while this one is checked, extracted and recorded.
        if (const auto next = nextListedFile(folder, file.index, urlCount, LocalNames::Reserved);
            !gameThere && next && sizeOf(next->path) <= 0)
            startHeadStart(next->url, s.userAgent);
        setStatusText(counterLine(file.index + 1, urlCount));
        s.progressPercent = 0;
        s.workingIndicator = true;
        // Nothing the stream holds is placed before the whole archive is the one the configuration
        // vouches for: another archive is removed with what the stream made of it and fetched anew.
        std::optional<std::wstring> failedCheck = checkVouchedArchive(file.name, file.path);
        if (failedCheck && failedCheck->empty()) {  // stopped while checking: the archive stays
            s.workingIndicator = false;
            return FileOutcome::Incomplete;
        }
        std::vector<RecordedFile> placed;
        const bool extracted = !failedCheck && unzipToFolder(folder, file.localName, &*stream, &placed);
        stream.reset();
        ::unlink(file.path.c_str());
        if (extracted)
            recordManifestHashes(folder, file.name, placed);
        s.workingIndicator = false;
        // Recorded before it counts as complete: a kill between the two costs a check, never the
        // knowledge of what a later version may remove.
        if (extracted && recordArchiveInstalled(folder.path(), file.name, std::move(placed))) {
            killPoint("archive-recorded");
            downloadedThisRun = true;
            failedExtractions = 0;
            s.deliveredArchiveBytes += static_cast<uint64_t>(std::max<int64_t>(0, report.totalSize));
            recordCompletedFile(file.name);
            return FileOutcome::Complete;
        }
        // A damaged archive is not recorded: it is deleted above and fetched again.
        return failed(failedCheck, report);
    };
    const FetchEnd fetched = fetchEveryFile(folder, urlCount, showCounter, attempt, LocalNames::Reserved);
    dropHeadStart();
    if (fetched != FetchEnd::AllThere || removeDroppedArchives(folder) == DroppedRemoval::Stopped) {
        showStopped();
        return;
    }
    showCounter(urlCount);

    s.progressPercent = 100;
    reportEvent(downloadedThisRun ? "download" : "justStart");
    openInstallFolder();
    setDetailText(localized(L"全部處理完畢\n"));
    s.installComplete = true;
}
