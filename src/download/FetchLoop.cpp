#include "download/FetchLoop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/RangedDownloader.h"
#include "download/ResumeValidator.h"
#include "download/archive/Extraction.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "platform/Host.h"
#include "platform/InstallLock.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> firstRetryMs{1000};
std::atomic<int64_t> longestRetryMs{30000};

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

constexpr const wchar_t* folderBusyText = L"另一個下載器正在使用安裝資料夾,等待中…\n";
constexpr auto folderPollPeriod = 100ms;

// Endings that show that the server cannot continue the file from where it stands, so that starting
// it over may help. Failures of the network, of the disk or of the server at large never cost the
// partial file.
bool fileStandsInTheWay(const DownloadReport& report)
{
    switch (report.ending) {
    case DownloadEnding::RangeMismatch:
    case DownloadEnding::LocalFileLonger:
    case DownloadEnding::EndedEarly:
        return true;
    case DownloadEnding::HttpStatus:
        return report.status == 416;  // the range asked for cannot be served
    default:
        return false;
    }
}

// Versions before archiveDownloadName downloaded an archive under its plain name, so a partial one
// may lie there: it becomes the download under the reserved name. Only for the first archive a run
// takes up (those versions fetched one after the other), and only for a file written after the
// settings file last was: a game file an earlier archive put there carries its entry's time and was
// in place before that archive was recorded.
void adoptPlainPartial(const InstallFolder& folder, const ListedFile& file)
{
    struct stat plain {
    }, settings{}, reserved{};
    const std::string plainPath = folder.archivePath(file.name);
    if (::lstat(plainPath.c_str(), &plain) != 0 || !S_ISREG(plain.st_mode) ||
        ::lstat(file.path.c_str(), &reserved) == 0 || ::stat(settingsFilePath().c_str(), &settings) != 0)
        return;
    const auto time = [](const struct timespec& t) { return std::pair(t.tv_sec, t.tv_nsec); };
    if (time(plain.st_mtim) < time(settings.st_mtim))
        return;
    if (::rename(plainPath.c_str(), file.path.c_str()) == 0)
        diagnostic("%s: going on with the partial download an earlier version left\n", file.name.c_str());
}

}  // namespace

bool isAcceptedUrl(std::string_view url)
{
    return url.find("http://") != std::string_view::npos || url.find("https://") != std::string_view::npos;
}

std::string fileNameFromUrl(std::string_view url)
{
    const size_t slash = url.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    std::string name(url.substr(slash + 1));
    if (name == "." || name == ".." || name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos)
        return {};
    return name;
}

void recordCompletedFile(const std::string& name)
{
    launcherState.completedFiles.push_back(name);
    writeSettingsFile(
        composeSettingsText(launcherState.downloadMode, launcherState.installDir, &launcherState.completedFiles));
}

void openInstallFolder()
{
    if (Host* host = launcherState.mainWindow)
        host->openFolder(launcherState.installDir);
}

bool waitUnlessStopped(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!launcherState.stopRequested) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(20ms, end - now));
    }
    return true;
}

void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    firstRetryMs = first.count();
    longestRetryMs = longest.count();
}

std::chrono::milliseconds firstRetryDelay()
{
    return std::chrono::milliseconds(firstRetryMs.load());
}

std::chrono::milliseconds longestRetryDelay()
{
    return std::chrono::milliseconds(longestRetryMs.load());
}

bool holdInstallFolder(InstallLock& lock, const InstallFolder& installFolder)
{
    LauncherState& s = launcherState;
    const std::string& folder = installFolder.path();
    const auto start = std::chrono::steady_clock::now();
    bool waiting = false;
    for (;;) {
        const Result<InstallLock::Hold> result = lock.tryHold(folder);
        if (result != InstallLock::Hold::Busy) {
            if (!result) {
                const std::string& error = result.reason();
                // A folder that takes no file at all takes no game either, and the delivery says so
                // as its writes fail. Anywhere else two copies would write into each other's files.
                if (::access(folder.c_str(), W_OK) == 0) {
                    diagnostic("%s; the install folder cannot be held against other copies\n", error.c_str());
                    if (s.mainWindow)
                        s.mainWindow->showMessage(Host::Question::InstallFolderUnlockable,
                                                  localized(L"無法鎖定安裝資料夾,請確認安裝目錄可以寫入後再試一次"),
                                                  L"ERROR", Host::Buttons::Ok, Host::Icon::Error);
                    showStopped();
                    return false;
                }
                diagnostic("%s; going on without holding the install folder\n", error.c_str());
            } else {
                removeExtractionLeftovers(folder);  // held: no other process owns a temporary file there
                removeResumeLeftovers(folder);
            }
            if (waiting)
                setDetailText(L"");
            return true;
        }
        if (!waiting) {
            setStatusText(L"");
            setDetailText(localized(folderBusyText));
            waiting = true;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if ((s.mainWindow && !s.mainWindow->keepWaitingForInstallFolder(s.installDir, waited)) ||
            waitUnlessStopped(folderPollPeriod)) {
            showStopped();
            return false;
        }
    }
}

RetryCountdown::RetryCountdown() : delay_(firstRetryDelay()) {}

void RetryCountdown::restart()
{
    delay_ = firstRetryDelay();
}

bool RetryCountdown::wait(const std::function<void(int64_t seconds)>& show, const std::function<bool()>& endsEarly)
{
    const auto end = std::chrono::steady_clock::now() + delay_;
    delay_ = std::min(delay_ * 2, longestRetryDelay());
    while (true) {
        if (launcherState.stopRequested)
            return true;
        if (endsEarly && endsEarly())
            return false;
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
        show(seconds.count());
        if (waitUnlessStopped(std::chrono::ceil<std::chrono::milliseconds>(left - (seconds - 1s))))
            return true;
    }
}

std::wstring nextAttemptText(int64_t seconds)
{
    return localized(L"%1 秒後重新嘗試", {std::to_wstring(seconds)});
}

void RetryPacer::startFile(const std::string& path)
{
    path_ = path;
    total_ = 0;
    countdown_.restart();
    idleAttempts_ = 0;
    beforeAttempt();
}

void RetryPacer::beforeAttempt()
{
    sizeBefore_ = std::max<int64_t>(0, sizeOf(path_));
    // Below 100 whatever the disk holds, and 0 while the file's size is unknown (an extraction may
    // have left 100): a stop that cuts the attempt short after its probe must not make the file
    // look complete.
    launcherState.progressPercent = total_ > 0 ? std::min(99, progressPercentOf(sizeBefore_, total_)) : 0;
}

bool RetryPacer::waitAfterDownload(const DownloadReport& report)
{
    if (report.totalSize > 0)
        total_ = report.totalSize;
    if (std::max<int64_t>(0, sizeOf(path_)) > sizeBefore_) {
        countdown_.restart();
        idleAttempts_ = 0;
    } else if (fileStandsInTheWay(report)) {
        ++idleAttempts_;
    }
    const bool startsOver = idleAttempts_ >= attemptsBeforeStartOver;
    if (startsOver) {
        removePartialDownload(path_);
        idleAttempts_ = 0;
    }
    return pause(localized(L"下載未完成: %1", {downloadEndingText(report)}), startsOver);
}

bool RetryPacer::waitAfterFailedExtraction(const std::wstring& reason)
{
    idleAttempts_ = 0;
    return pause(reason, true);
}

bool RetryPacer::pause(const std::wstring& reason, bool startsOver)
{
    // What the next attempt goes on from: the bytes on disk, or nothing when it starts over.
    const int64_t onDisk = startsOver ? 0 : std::max<int64_t>(0, sizeOf(path_));
    if (total_ > 0)
        launcherState.progressPercent = std::min(99, progressPercentOf(onDisk, total_));
    const auto show = [&](int64_t seconds) {
        if (startsOver)
            setDetailText(reason + L"\n" + localized(L"%1 秒後從頭重新下載", {std::to_wstring(seconds)}));
        else if (total_ > 0)
            setDetailText(reason + L"\n" + amountsText(onDisk, total_) + L" [" + nextAttemptText(seconds) + L"]");
        else
            setDetailText(reason + L"\n" + nextAttemptText(seconds));
    };
    // Paused, the next attempt comes at once and holds before it sends anything; when the player
    // goes on, it is under way without a further wait.
    return countdown_.wait(show, [] { return launcherState.paused.load(); });
}

namespace {

// The file at `index` of the configured list, named as it downloads; nothing for an unusable URL
// (not http(s), not UTF-8).
std::optional<ListedFile> listedFile(const InstallFolder& folder, int index, LocalNames names)
{
    const std::string& url = launcherState.urls[static_cast<size_t>(index)];
    const auto wideUrl = tryUtf8ToWide(url);
    if (!isAcceptedUrl(url) || !wideUrl)
        return std::nullopt;
    ListedFile file{index, *wideUrl, fileNameFromUrl(url), {}, {}};
    file.localName = names == LocalNames::Reserved && !file.name.empty() ? archiveDownloadName(file.name) : file.name;
    file.path = folder.archivePath(file.localName);
    return file;
}

bool isRecorded(const ListedFile& file)
{
    const auto& recorded = launcherState.completedFiles;
    return std::find(recorded.begin(), recorded.end(), file.name) != recorded.end();
}

}  // namespace

std::optional<ListedFile> nextListedFile(const InstallFolder& folder, int index, int urlCount, LocalNames names)
{
    for (int next = index + 1; next < urlCount; ++next) {
        auto file = listedFile(folder, next, names);
        if (!file || !isRecorded(*file))
            return file;
    }
    return std::nullopt;
}

FetchEnd fetchEveryFile(const InstallFolder& folder, int urlCount, const std::function<void(int done)>& showCounter,
                        const std::function<FileOutcome(const ListedFile&, AttemptReport&)>& attempt, LocalNames names)
{
    LauncherState& s = launcherState;
    int fileIndex = 0;
    RetryPacer pacer;
    int pacedIndex = -1;  // the file the pacer counts for
    while (true) {
        showCounter(fileIndex);
        if (fileIndex >= urlCount)
            return FetchEnd::AllThere;
        if (s.stopRequested)
            return FetchEnd::Stopped;

        auto listed = listedFile(folder, fileIndex, names);
        if (!listed) {
            // Never handed to the downloader: nothing can get past this URL but a stop.
            while (!waitUnlessStopped(1000ms)) {
            }
            return FetchEnd::Stopped;
        }
        ListedFile& file = *listed;
        if (isRecorded(file)) {
            ++fileIndex;
            continue;
        }
        if (names == LocalNames::Reserved && pacedIndex < 0)
            adoptPlainPartial(folder, file);
        if (pacedIndex != fileIndex) {
            pacer.startFile(file.path);
            pacedIndex = fileIndex;
        }
        pacer.beforeAttempt();
        s.downloadStartTime = static_cast<int64_t>(std::time(nullptr));
        AttemptReport report;
        const FileOutcome outcome = attempt(file, report);
        if (outcome == FileOutcome::Complete) {
            ++fileIndex;
            continue;
        }
        if (outcome == FileOutcome::GiveUp)
            return FetchEnd::GaveUp;
        if (s.stopRequested)
            return FetchEnd::Stopped;
        // The same file again, after a pause that grows while attempts get nowhere and says why.
        const bool stopped =
            outcome == FileOutcome::ExtractionFailed
                ? pacer.waitAfterFailedExtraction(report.failedCheck.empty() ? localized(extractionFailedText)
                                                                             : report.failedCheck)
                : pacer.waitAfterDownload(report);
        if (stopped)
            return FetchEnd::Stopped;
    }
}

bool downloadListedFile(const InstallFolder& folder, const ListedFile& file, DownloadReport& report,
                        FileWatermark* writtenMark)
{
    LauncherState& s = launcherState;
    const int result = downloadIntoFolder(s.stopRequested, s.downloadStartTime, s.progressPercent, s.mainWindow,
                                          file.url, folder, file.localName, s.userAgent, &report, writtenMark);
    return result != 0 && s.progressPercent == 100;
}
