#include "download/BitTorrentDelivery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/BitTorrentSession.h"
#include "download/FetchLoop.h"
#include "download/RangedDownloader.h"
#include "launch/LauncherState.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "remote/EventReport.h"

using namespace std::chrono_literals;

namespace {

constexpr double bytesToMiB = 9.5367431640625e-07;  // 2^-20
// How long a stop waits for the resume data that keeps what this run received: the window gives the
// worker 3 s to end after a close.
constexpr auto stopResumeSaveLimit = 2s;

std::atomic<int64_t> resumeSaveIntervalMs{30000};

// Diagnostic and error texts come from libtorrent and the file system: usually UTF-8, but a file
// name need not be. Never let such a text throw.
std::wstring toWideLenient(std::string_view text)
{
    if (auto wide = tryUtf8ToWide(text))
        return *wide;
    std::wstring out;
    for (unsigned char c : text)
        out.push_back(c < 0x80 ? wchar_t(c) : L'\uFFFD');
    return out;
}

// "\n<message>\n" cut so that the whole text, its closing line break included, fits detailText.
std::wstring messageDetail(const std::wstring& message)
{
    constexpr size_t room = detailTextCapacity - 1 - 2;
    return L"\n" + message.substr(0, room) + L"\n";
}

bool fitsInt32(double value)
{
    return value >= -2147483648.0 && value < 2147483648.0;
}

void showPreparationCounter(int fileIndex, int urlCount)
{
    setStatusText(localized(L"前製作業: %1 / %2\n", {wideIntegerText(fileIndex), wideIntegerText(urlCount)}));
}

void endPreparationStopped()
{
    launcherState.progressPercent = 0;
    setDetailText(localized(L"下載失敗\n"));
}

// Fetches every configured URL into the install folder. True when all are there; torrentName is
// then the file name of the last URL. False when a stop request ended the preparation.
bool prepare(const InstallFolder& folder, std::string& torrentName)
{
    auto& s = launcherState;
    torrentName.clear();
    const int urlCount = std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size()));
    // The loop and its pauses are the HTTP delivery's (fetchEveryFile), so that a server that is
    // down is not hammered in a tight loop and the wait says why.
    const auto attempt = [&](const ListedFile& file, DownloadReport& report) {
        if (!downloadListedFile(folder, file, report))
            return FileOutcome::Incomplete;
        showPreparationCounter(file.index + 1, urlCount);
        recordCompletedFile(file.name);
        return FileOutcome::Complete;
    };
    if (fetchEveryFile(
            folder, urlCount, [urlCount](int done) { showPreparationCounter(done, urlCount); }, attempt) !=
        FetchEnd::AllThere) {
        endPreparationStopped();
        return false;
    }
    if (urlCount > 0)
        torrentName = fileNameFromUrl(s.urls[static_cast<size_t>(urlCount - 1)]);
    return true;
}

// The parameters for adding the torrent: the resume data of an earlier run when the resume file
// belongs to this very torrent, else the torrent file alone (libtorrent then checks whatever is
// already on disk).
lt::add_torrent_params chooseAddParams(const std::string& resumeFilePath, std::shared_ptr<lt::torrent_info> ti,
                                       const std::string& savePath)
{
    removeReplacementLeftovers(resumeFilePath);  // of a run killed while it saved
    const FileReadResult resume = readRegularFile(resumeFilePath, maxTorrentFileBytes);
    if (resume && !resume.content.empty()) {
        lt::error_code ec;
        lt::add_torrent_params resumeParams =
            lt::read_resume_data(lt::span<char const>(resume.content.data(), resume.content.size()), ec);
        if (!ec && resumeParams.info_hashes == ti->info_hashes()) {
            resumeParams.ti = std::move(ti);
            resumeParams.save_path = savePath;
            // The configuration of this run names the web seeds, not that of the run that saved
            // the resume data (the torrent file's own url-list comes with ti).
            resumeParams.url_seeds = launcherState.webSeeds;
            return resumeParams;
        }
    }
    lt::add_torrent_params freshParams;
    freshParams.save_path = savePath;
    freshParams.ti = std::move(ti);
    freshParams.url_seeds = launcherState.webSeeds;
    return freshParams;
}

void quietEnding()
{
    launcherState.workingIndicator = false;
    launcherState.busyAnimation = 0;
}

// A stop in the middle of the transfer: the session lets go of every peer and web seed, and the
// resume data of this moment is saved (within a bound), so that the next run fetches nothing that
// this one has.
void keepProgressAtStop(lt::session& session, const lt::torrent_handle& handle, const std::string& resumeFilePath)
{
    if (!handle.is_valid())
        return;
    const auto start = std::chrono::steady_clock::now();
    session.pause();
    // Blocks already received are still being written and their pieces hashed: the flush is done
    // (and its alert posted) only after every such job of the torrent, so the resume data asked for
    // after it counts every piece that came in before the stop.
    handle.flush_cache();
    bool flushed = false;
    while (!flushed && std::chrono::steady_clock::now() - start < stopResumeSaveLimit / 2) {
        session.wait_for_alert(50ms);
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* a : alerts)
            flushed = flushed || lt::alert_cast<lt::cache_flushed_alert>(a) != nullptr;
    }
    handle.save_resume_data();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    awaitResumeData(session, resumeFilePath, std::max(stopResumeSaveLimit - spent, std::chrono::milliseconds(500)),
                    false);
}

void finish(lt::session& session, lt::torrent_handle& handle, bool downloadedThisRun, SessionControls& controls)
{
    controls.noteFinished();
    reportEvent(downloadedThisRun ? "download" : "justStart");
    openInstallFolder();
    launcherState.progressPercent = 100;
    setDetailText(localized(L"\n全部處理完畢\n"));
    launcherState.installComplete = true;
    // The session goes on seeding while the window stays open, until a stop or until the host
    // wants the install folder back (a verify from the window's menu).
    Host* host = launcherState.mainWindow;
    while (!launcherState.stopRequested && (!host || host->keepSeedingAfterFinish())) {
        controls.apply();
        std::this_thread::sleep_for(1ms);
    }
    session.pause();
    handle = lt::torrent_handle();
}

// The session part of the transfer: from loading the torrent file to an ending. The session is
// destroyed (and its network thread joined) when this returns or throws.
void runSession(const InstallFolder& installFolder, const std::string& torrentName)
{
    auto& s = launcherState;
    const std::string& folder = installFolder.path();
    const std::string resumeFilePath = installFolder.archivePath(resumeFileName);
    const std::string torrentFilePath = installFolder.archivePath(torrentName);

    auto loaded = loadTorrentFile(torrentFilePath);
    if (!loaded) {
        const std::string& why = loaded.reason();
        diagnostic("cannot load the torrent file %s: %s\n", torrentFilePath.c_str(), why.c_str());
        quietEnding();
        setDetailText(
            messageDetail(localized(L"無法載入種子檔 %1: %2", {toWideLenient(torrentName), toWideLenient(why)})));
        return;
    }

    lt::session session{lt::session_params(sessionSettings())};
    SessionControls controls(session);
    auto lastResumeSave = std::chrono::steady_clock::now();
    session.async_add_torrent(chooseAddParams(resumeFilePath, std::move(*loaded), folder));
    s.busyAnimation = 0;
    lt::torrent_handle handle;
    bool downloadedThisRun = false;

    while (!s.stopRequested) {
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
                if (added->error) {
                    diagnostic("%s\n", added->message().c_str());
                    quietEnding();
                    setDetailText(messageDetail(toWideLenient(added->message())));
                    return;
                }
                handle = added->handle;
            }
            if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
                s.workingIndicator = false;
                // A transfer shorter than one poll finishes before any update shows it
                // downloading; the bytes this session received still count as a download.
                if (handle.is_valid() && handle.status().total_payload_download > 0)
                    downloadedThisRun = true;
                if (handle.is_valid()) {
                    handle.save_resume_data();
                    awaitResumeData(session, resumeFilePath, finalResumeSaveLimit, true);
                }
                // The install counts as done only with every piece on the disk: the pieces are
                // written through the page cache, and a failed write-back shows only here.
                if (!syncFileSystemOf(folder)) {
                    const std::string reason = std::strerror(errno);
                    diagnostic("cannot flush the install folder %s to the disk: %s\n", folder.c_str(), reason.c_str());
                    quietEnding();
                    setDetailText(messageDetail(localized(L"無法寫入檔案: %1", {toWideLenient(reason)})));
                    return;
                }
                finish(session, handle, downloadedThisRun, controls);
                return;
            }
            if (auto* failed = lt::alert_cast<lt::torrent_error_alert>(a)) {
                const std::string message = failed->message();
                diagnostic("%s\n", message.c_str());
                quietEnding();
                setDetailText(messageDetail(toWideLenient(message)));
                return;
            }
            if (auto* saved = lt::alert_cast<lt::save_resume_data_alert>(a))
                writeResumeFile(resumeFilePath, lt::write_resume_data_buf(saved->params));
            if (auto* update = lt::alert_cast<lt::state_update_alert>(a); update && !update->status.empty())
                showStatus(update->status.front(), downloadedThisRun, controls);
        }
        alerts.clear();

        controls.apply();
        waitUnlessStopped(alertPollPeriod);
        controls.apply();
        session.post_torrent_updates();
        const auto now = std::chrono::steady_clock::now();
        if (handle.is_valid() && now - lastResumeSave > std::chrono::milliseconds(resumeSaveIntervalMs.load())) {
            handle.save_resume_data();
            lastResumeSave = now;
        }
    }
    keepProgressAtStop(session, handle, resumeFilePath);
    quietEnding();
}

void transfer(const InstallFolder& folder, const std::string& torrentName)
{
    auto& s = launcherState;
    reportEvent("Startdownload");

    s.busyAnimation = 1;
    setStatusText(L"Loading ");
    if (s.mainWindow)
        s.mainWindow->startLoadingAnimation();

    if (s.stopRequested) {
        quietEnding();
        return;
    }
    try {
        runSession(folder, torrentName);
    } catch (const std::exception& e) {
        diagnostic("BitTorrent session failed: %s\n", e.what());
        quietEnding();
        setDetailText(messageDetail(toWideLenient(e.what())));
    }
}

}  // namespace

std::wstring stateName(int state)
{
    switch (static_cast<lt::torrent_status::state_t>(state)) {
    case lt::torrent_status::checking_files:
        return L"checking";
    case lt::torrent_status::downloading_metadata:
        return L"dl metadata";
    case lt::torrent_status::downloading:
        return L"downloading";
    case lt::torrent_status::finished:
        return L"finished";
    case lt::torrent_status::seeding:
        return L"seeding";
    case static_cast<lt::torrent_status::state_t>(lt::torrent_status::seeding + 1):
        return L"allocating";  // named only in libtorrent's deprecated interface
    case lt::torrent_status::checking_resume_data:
        return L"checking resume";
    default:
        return L"<>";
    }
}

TorrentProgressDisplay describeTorrentProgress(const TorrentProgress& st)
{
    TorrentProgressDisplay display;
    const double rate = static_cast<double>(st.downloadPayloadRate) * bytesToMiB;

    // Whole MiB left, cut before dividing: less than one MiB left shows 0 seconds.
    bool timeFits = true;
    int hours = 0, minutes = 0, seconds = 0;
    if (rate > 0) {
        const double remainingMiB = static_cast<double>(st.total - st.totalDone) * bytesToMiB;
        const double remainingSeconds = fitsInt32(remainingMiB) ? static_cast<int32_t>(remainingMiB) / rate : 1e300;
        if (fitsInt32(remainingSeconds)) {
            const int32_t whole = static_cast<int32_t>(remainingSeconds);
            hours = whole / 3600;
            minutes = (whole % 3600) / 60;
            seconds = (whole % 3600) % 60;
        } else {
            timeFits = false;
        }
    }

    const auto state = static_cast<lt::torrent_status::state_t>(st.state);
    const bool downloading = state == lt::torrent_status::downloading;
    const bool checking =
        state == lt::torrent_status::checking_files || state == lt::torrent_status::checking_resume_data;
    display.statusText = stateName(st.state);
    if (!st.currentTracker.empty() && downloading)
        display.statusText += L" [" + toWideLenient(st.currentTracker) + L"]";
    display.progressPercent = st.progressPpm / 10000;

    const std::wstring amounts =
        L"\n" + localized(L"目前進度: %1 M / %2 M", {wideFixedText(static_cast<double>(st.totalDone) * bytesToMiB, 2),
                                                     wideFixedText(static_cast<double>(st.total) * bytesToMiB, 2)});
    if (downloading) {
        display.workingIndicator = false;
        display.downloading = true;
        const std::wstring rateText = wideFixedText(rate, 2);
        display.detailText =
            amounts + (timeFits ? localized(L" [下載速度: %1 mb/s]\n剩餘時間: %2小時%3分%4秒",
                                            {rateText, wideIntegerText(hours, 2, '0'), wideIntegerText(minutes, 2, '0'),
                                             wideIntegerText(seconds, 2, '0')})
                                : localized(L" [下載速度: %1 mb/s]\n剩餘時間: --小時--分--秒", {rateText}));
    } else if (checking) {
        display.workingIndicator = true;
        display.detailText = amounts;
    }
    return display;
}

void setResumeSaveIntervalForTesting(std::chrono::milliseconds interval)
{
    resumeSaveIntervalMs = interval.count();
}

void runBitTorrentDelivery(const InstallFolder& folder)
{
    std::string torrentName;
    if (!prepare(folder, torrentName))
        return;
    transfer(folder, torrentName);
}
