#include "download/BitTorrentDelivery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "download/RangedDownloader.h"
#include "download/Verification.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Adapters.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "remote/EventReport.h"

namespace lt = libtorrent;
using namespace std::chrono_literals;

namespace {

constexpr double bytesToMiB = 9.5367431640625e-07;  // 2^-20
// The add, finish, error, resume and state alerts.
constexpr lt::alert_category_t alertMask =
    lt::alert_category::error | lt::alert_category::storage | lt::alert_category::status;
constexpr auto alertPollPeriod = 200ms;
// How long the finish waits for its final resume data before going on without it.
constexpr auto finalResumeSaveLimit = 10s;
// How long a stop waits for the resume data that keeps what this run received: the window gives the
// worker 3 s to end after a close.
constexpr auto stopResumeSaveLimit = 2s;
constexpr const char* resumeFileName = ".VOXANE.part";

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
bool prepare(std::string& torrentName)
{
    auto& s = launcherState;
    torrentName.clear();
    const int urlCount = std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size()));
    // The loop and its pauses are the HTTP delivery's (fetchEveryFile), so that a server that is
    // down is not hammered in a tight loop and the wait says why.
    const auto attempt = [&](const ListedFile& file, DownloadReport& report) {
        if (!downloadListedFile(file, report))
            return FileOutcome::Incomplete;
        showPreparationCounter(file.index + 1, urlCount);
        recordCompletedFile(file.name);
        return FileOutcome::Complete;
    };
    if (fetchEveryFile(
            urlCount, [urlCount](int done) { showPreparationCounter(done, urlCount); }, attempt) !=
        FetchEnd::AllThere) {
        endPreparationStopped();
        return false;
    }
    if (urlCount > 0)
        torrentName = fileNameFromUrl(s.urls[static_cast<size_t>(urlCount - 1)]);
    return true;
}

// Torrent and resume files come from the install folder, which anybody may have changed: read
// as regular files of a bounded size, like every file from outside.
constexpr size_t maxTorrentFileBytes = 64 << 20;

// The torrent file at path, or null with why set ("is not a regular file", libtorrent's reason).
std::shared_ptr<lt::torrent_info> loadTorrentFile(const std::string& path, std::string& why)
{
    const FileReadResult read = readRegularFile(path, maxTorrentFileBytes);
    if (!read) {
        why = read.problem();
        return nullptr;
    }
    lt::error_code ec;
    auto ti = std::make_shared<lt::torrent_info>(lt::span<char const>(read.content.data(), read.content.size()), ec,
                                                 lt::from_span);
    if (ec) {
        why = ec.message();
        return nullptr;
    }
    return ti;
}

// The resume file is replaced as a whole: a crash or a full disk leaves the previous one intact,
// never a cut one that would make the next run throw away all progress. The next run trusts the
// pieces it lists without reading them, and libtorrent writes pieces through the page cache: so the
// file system is flushed first, and a resume file never claims a piece that a power loss could
// still take. A failed write is not reported; the next save tries again.
void writeResumeFile(const std::string& path, const std::vector<char>& bytes)
{
    if (!syncFileSystemOf(std::filesystem::path(path).parent_path().string()))
        return;
    replaceFileAtomically(path, std::string_view(bytes.data(), bytes.size()));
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

// The configuration's user agent, sent on every web-seed and tracker request. It goes into an HTTP
// header as it is: control characters, which would end that header, are left out.
std::string sessionUserAgent()
{
    const std::wstring& agent =
        launcherState.userAgent.empty() ? std::wstring(defaultUserAgent) : launcherState.userAgent;
    std::string text = wideToUtf8(agent);
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    return text;
}

// The receive buffer asked for each peer and web-seed socket (SO_RCVBUF), 0 to leave it to the
// kernel. When a read fills libtorrent's buffer, libtorrent reads at once everything the socket
// holds, whatever the download queue's limit, and copies each 16 KiB block of it into a buffer of
// its disk queue: a fast connection costs about twice its socket's receive buffer in our memory.
// The kernel grows a socket's buffer up to the third value of net.ipv4.tcp_rmem: 6 MiB on a stock
// kernel (a peak of about 30 MiB anonymous memory for a 768 MiB game from one loopback seeder),
// but tuned machines allow 32 MiB and more (54-102 MiB). Above the stock ceiling every socket
// gets the stock ceiling's buffer (the kernel doubles what is asked); at or below it the kernel's
// tuning stays: setting the size switches the tuning off and is capped at net.core.rmem_max,
// 208 KiB on a stock kernel, a window too small for a distant web seed.
int peerReceiveBufferBytes(int64_t kernelCeiling)
{
    constexpr int64_t stockCeiling = 6 << 20;
    return kernelCeiling > stockCeiling ? static_cast<int>(stockCeiling / 2) : 0;
}

lt::settings_pack sessionSettings()
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::alert_mask, alertMask);
    // libtorrent 2.0 maps every payload file larger than the cutoff into memory and hashes and
    // seeds through the mapping: each page read stays in the process's resident set until the
    // kernel takes it back, so the resident set grows with the game (to its whole size for a game
    // that fits in memory). With the cutoff above any file's size (in 16 KiB blocks) every file is
    // read and written with pread and pwrite, through the page cache that belongs to nobody.
    pack.set_int(lt::settings_pack::mmap_file_size_cutoff, INT_MAX);
    pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
    if (const int receiveBuffer = peerReceiveBufferBytes(tcpReceiveBufferCeiling()))
        pack.set_int(lt::settings_pack::recv_socket_buffer_size, receiveBuffer);
    pack.set_str(lt::settings_pack::user_agent, sessionUserAgent());
    // A pause closes every connection, and a peer once connected is called again only after
    // this many seconds (libtorrent's default is a minute): going on is then a matter of seconds.
    pack.set_int(lt::settings_pack::min_reconnect_time, 5);
    // The rate limits count what the player reads in the speed text, the transfer's own bytes,
    // not an estimate of the IP headers around them.
    pack.set_bool(lt::settings_pack::rate_limit_ip_overhead, false);
    const BitTorrentNetwork& net = deployment().bittorrent;
    if (net.listenInterfaces)
        pack.set_str(lt::settings_pack::listen_interfaces, *net.listenInterfaces);
    if (net.dht)
        pack.set_bool(lt::settings_pack::enable_dht, *net.dht);
    if (net.lsd)
        pack.set_bool(lt::settings_pack::enable_lsd, *net.lsd);
    if (net.upnp)
        pack.set_bool(lt::settings_pack::enable_upnp, *net.upnp);
    if (net.natpmp)
        pack.set_bool(lt::settings_pack::enable_natpmp, *net.natpmp);
    if (net.utp) {
        pack.set_bool(lt::settings_pack::enable_outgoing_utp, *net.utp);
        pack.set_bool(lt::settings_pack::enable_incoming_utp, *net.utp);
    }
    return pack;
}

// The largest range asked of a web seed in one request. libtorrent asks its rate limiter for a
// web seed's whole outstanding requests (up to five) at once and hands the quota over only when
// all of it is granted (or after 20 ticks): with its default of 16 MiB a web seed under a limit
// of 2 MB/s received nothing for 10 s, then 20 MB in a burst. Under a limit, a request holds a
// tenth of a second's worth, so that the quota comes in steps of about half a second; without
// one, large requests cost the least.
int webSeedRequestBytes(int32_t downloadLimit)
{
    constexpr int unlimited = 16 << 20;  // libtorrent's default
    constexpr int smallest = 32 << 10;
    return downloadLimit <= 0 ? unlimited : std::clamp(downloadLimit / 10, smallest, unlimited);
}

int32_t clampedRate(const std::atomic<int64_t>& limit)
{
    return static_cast<int32_t>(std::clamp<int64_t>(limit.load(std::memory_order_relaxed), 0, INT32_MAX));
}

// Applies the player's controls (launcherState's rate limits and pause) to the session whenever
// they change; called from the session's loops every few milliseconds. The limits are the
// session's own and hold for every peer: libtorrent leaves peers on a local network unlimited by
// default, but a private address is no proof of a link that spares the household's connection.
// A pause pauses the session (no peer is served or asked for anything); going on resumes it from
// the state it holds.
class SessionControls {
public:
    explicit SessionControls(lt::session& session) : session_(session)
    {
        lt::ip_filter everyone;
        const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
        everyone.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
        everyone.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
        session_.set_peer_class_filter(everyone);
        apply();
    }
    ~SessionControls() { launcherState.pauseHeld = false; }
    SessionControls(const SessionControls&) = delete;
    SessionControls& operator=(const SessionControls&) = delete;

    void apply()
    {
        const int32_t down = clampedRate(launcherState.downloadRateLimit);
        const int32_t up = clampedRate(launcherState.uploadRateLimit);
        if (down != down_ || up != up_) {
            lt::settings_pack pack;
            pack.set_int(lt::settings_pack::download_rate_limit, down);
            pack.set_int(lt::settings_pack::upload_rate_limit, up);
            pack.set_int(lt::settings_pack::urlseed_max_request_bytes, webSeedRequestBytes(down));
            session_.apply_settings(std::move(pack));
            down_ = down;
            up_ = up;
        }
        const bool paused = launcherState.paused.load(std::memory_order_relaxed);
        if (paused != paused_) {
            paused_ = paused;
            if (paused) {
                session_.pause();
                if (!finished_)
                    setDetailText(L"\n" + pausedText(totalDone_, total_));
            } else {
                session_.resume();
            }
            launcherState.pauseHeld = paused;
        }
    }

    bool paused() const { return paused_; }
    // The amounts of the latest status, for the paused text.
    void noteAmounts(int64_t done, int64_t total)
    {
        totalDone_ = done;
        total_ = total;
    }
    // After the finish the completion text stays whatever the controls do.
    void noteFinished() { finished_ = true; }

private:
    lt::session& session_;
    int32_t down_ = -1;
    int32_t up_ = -1;
    bool paused_ = false;
    bool finished_ = false;
    int64_t totalDone_ = 0;
    int64_t total_ = 0;
};

void showStatus(const lt::torrent_status& st, bool& downloadedThisRun, SessionControls& controls)
{
    // Paused, the bar and the paused text stay as they are.
    controls.noteAmounts(st.total_done, st.total);
    if (controls.paused())
        return;
    TorrentProgress progress;
    progress.state = static_cast<int>(st.state);
    progress.progressPpm = st.progress_ppm;
    progress.totalDone = st.total_done;
    progress.total = st.total;
    progress.downloadPayloadRate = st.download_payload_rate;
    progress.currentTracker = st.current_tracker;
    const TorrentProgressDisplay display = describeTorrentProgress(progress);
    setStatusText(display.statusText);
    launcherState.progressPercent = display.progressPercent;
    if (display.workingIndicator)
        launcherState.workingIndicator = *display.workingIndicator;
    if (display.downloading)
        downloadedThisRun = true;
    if (display.detailText)
        setDetailText(*display.detailText);
}

// Waits (within limit, and only until a stop when untilStop) for the resume data just requested and
// writes it. At the finish it describes the complete torrent, so that a later run starts from it
// instead of the last periodic save; at a stop, what this run received.
void awaitResumeData(lt::session& session, const std::string& resumeFilePath, std::chrono::milliseconds limit,
                     bool untilStop)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(untilStop && launcherState.stopRequested) && std::chrono::steady_clock::now() < deadline) {
        session.wait_for_alert(100ms);
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (auto* saved = lt::alert_cast<lt::save_resume_data_alert>(a)) {
                writeResumeFile(resumeFilePath, lt::write_resume_data_buf(saved->params));
                return;
            }
            if (lt::alert_cast<lt::save_resume_data_failed_alert>(a))
                return;
        }
    }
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
void runSession(const std::string& torrentName)
{
    auto& s = launcherState;
    const std::string folder = wideToUtf8(s.installDir);
    const std::string resumeFilePath = folder + "/" + resumeFileName;
    const std::string torrentFilePath = folder + "/" + torrentName;

    std::string why;
    auto ti = loadTorrentFile(torrentFilePath, why);
    if (!ti) {
        diagnostic("cannot load the torrent file %s: %s\n", torrentFilePath.c_str(), why.c_str());
        quietEnding();
        setDetailText(
            messageDetail(localized(L"無法載入種子檔 %1: %2", {toWideLenient(torrentName), toWideLenient(why)})));
        return;
    }

    lt::session session{lt::session_params(sessionSettings())};
    SessionControls controls(session);
    auto lastResumeSave = std::chrono::steady_clock::now();
    session.async_add_torrent(chooseAddParams(resumeFilePath, std::move(ti), folder));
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

void transfer(const std::string& torrentName)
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
        runSession(torrentName);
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

void runBitTorrentDelivery()
{
    std::string torrentName;
    if (!prepare(torrentName))
        return;
    transfer(torrentName);
}

// Verify and repair of a BitTorrent install: the payload checked against the torrent file kept in
// the install folder, without resume data, so that libtorrent hashes every piece on disk.
void verifyTorrentPayload(bool repair, VerifyReport& report)
{
    auto& s = launcherState;
    const std::string folder = wideToUtf8(s.installDir);
    const int urlCount = std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size()));
    const std::string torrentName = urlCount > 0 ? fileNameFromUrl(s.urls[static_cast<size_t>(urlCount - 1)]) : "";
    if (torrentName.empty() ||
        std::find(s.completedFiles.begin(), s.completedFiles.end(), torrentName) == s.completedFiles.end()) {
        report.problems.push_back("no torrent file is recorded for this install");
        return;
    }
    const std::string resumeFilePath = folder + "/" + resumeFileName;
    try {
        std::string why;
        auto ti = loadTorrentFile(folder + "/" + torrentName, why);
        if (!ti) {
            report.problems.push_back(torrentName + ": the torrent file cannot be read (" + why + ")");
            return;
        }
        const lt::file_storage& files = ti->files();
        // How each file stands before the session opens any of them.
        std::vector<std::optional<DamagedFile::Reason>> standing(static_cast<size_t>(files.num_files()));
        for (lt::file_index_t f(0); f < files.end_file(); ++f) {
            std::error_code error;
            const std::string onDisk = folder + "/" + files.file_path(f);
            const auto status = std::filesystem::symlink_status(onDisk, error);
            if (error || !std::filesystem::is_regular_file(status))
                standing[static_cast<size_t>(static_cast<int>(f))] = DamagedFile::Reason::Missing;
            else if (static_cast<int64_t>(std::filesystem::file_size(onDisk, error)) != files.file_size(f))
                standing[static_cast<size_t>(static_cast<int>(f))] = DamagedFile::Reason::Size;
        }
        lt::add_torrent_params params;
        params.ti = ti;
        params.save_path = folder;
        // A repair takes the failing pieces from the web seeds as well as from the swarm.
        params.url_seeds = s.webSeeds;
        // A check alone connects to nobody: the torrent pauses once its pieces are hashed (and
        // stays auto-managed until then: the session starts checks of managed torrents only).
        if (!repair)
            params.flags |= lt::torrent_flags::stop_when_ready;
        lt::session session{lt::session_params(sessionSettings())};
        // A repair follows the player's speed limits and pause like an install.
        SessionControls controls(session);
        session.async_add_torrent(std::move(params));
        s.busyAnimation = 0;
        s.workingIndicator = true;

        lt::torrent_handle handle;
        bool checked = false;
        bool finished = false;
        std::string failure;
        std::vector<lt::piece_index_t> failing;
        auto recordFailing = [&] {
            const lt::torrent_status st = handle.status(lt::torrent_handle::query_pieces);
            failing.clear();
            for (lt::piece_index_t p(0); p < files.end_piece(); ++p) {
                if (!st.pieces.get_bit(p))
                    failing.push_back(p);
            }
        };
        while (!s.stopRequested && failure.empty() && !(checked && (finished || !repair || failing.empty()))) {
            session.wait_for_alert(alertPollPeriod);
            std::vector<lt::alert*> alerts;
            session.pop_alerts(&alerts);
            for (lt::alert* a : alerts) {
                if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
                    if (added->error)
                        failure = added->message();
                    handle = added->handle;
                } else if (lt::alert_cast<lt::torrent_checked_alert>(a)) {
                    checked = true;
                    recordFailing();
                    report.bytesRead = static_cast<uint64_t>(files.total_size());
                } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
                    finished = checked;
                } else if (auto* error = lt::alert_cast<lt::torrent_error_alert>(a)) {
                    failure = error->message();
                } else if (auto* update = lt::alert_cast<lt::state_update_alert>(a);
                           update && !update->status.empty()) {
                    bool ignored = false;
                    showStatus(update->status.front(), ignored, controls);
                }
            }
            session.post_torrent_updates();
            controls.apply();
        }
        if (!failure.empty()) {
            report.problems.push_back(failure);
            return;
        }
        if (!handle.is_valid() || !checked) {
            report.stopped = true;
            return;
        }
        const std::vector<lt::piece_index_t> failedAtCheck = failing;
        if (repair && !failedAtCheck.empty())
            recordFailing();
        report.bytesFetched = static_cast<uint64_t>(handle.status().total_payload_download);
        report.archiveBytes = static_cast<uint64_t>(files.total_size());

        // The files that had failing pieces, and whether they are whole now.
        for (lt::file_index_t f(0); f < files.end_file(); ++f) {
            if (files.pad_file_at(f))
                continue;
            ++report.filesChecked;
            report.payload.push_back(files.file_path(f));
            const int64_t size = files.file_size(f);
            const auto before = standing[static_cast<size_t>(static_cast<int>(f))];
            std::error_code error;
            const bool regular = std::filesystem::is_regular_file(
                std::filesystem::symlink_status(folder + "/" + files.file_path(f), error));
            auto touches = [&](const std::vector<lt::piece_index_t>& pieces) {
                if (size == 0)
                    return false;
                const lt::piece_index_t first = files.map_file(f, 0, 0).piece;
                const lt::piece_index_t last = files.map_file(f, size - 1, 0).piece;
                return std::any_of(pieces.begin(), pieces.end(),
                                   [&](lt::piece_index_t p) { return p >= first && p <= last; });
            };
            if (!touches(failedAtCheck) && !before)
                continue;
            DamagedFile damaged;
            damaged.path = files.file_path(f);
            damaged.reason = before.value_or(DamagedFile::Reason::Content);
            damaged.repaired = repair && !touches(failing) && (size != 0 || regular);
            report.repaired += damaged.repaired ? 1 : 0;
            report.damaged.push_back(std::move(damaged));
        }
        report.stopped = s.stopRequested && repair && !failing.empty();
        // The resume file describes what is on disk now, so that the next delivery trusts no piece
        // that failed.
        handle.save_resume_data();
        awaitResumeData(session, resumeFilePath, finalResumeSaveLimit, true);
        session.pause();
    } catch (const std::exception& e) {
        report.problems.push_back(std::string("BitTorrent session failed: ") + e.what());
    }
}
