#include "download/BitTorrentSession.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>

#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "common/Utils.h"
#include "download/BitTorrentDelivery.h"
#include "download/RangedDownloader.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Adapters.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"

using namespace std::chrono_literals;

namespace {

// The add, finish, error, resume and state alerts.
constexpr lt::alert_category_t alertMask =
    lt::alert_category::error | lt::alert_category::storage | lt::alert_category::status;

// The configuration's user agent, sent on every web-seed and tracker request, as a header value.
std::string sessionUserAgent()
{
    const std::wstring& agent =
        launcherState.userAgent.empty() ? std::wstring(defaultUserAgent) : launcherState.userAgent;
    return headerValue(wideToUtf8(agent));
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

}  // namespace

Result<std::shared_ptr<lt::torrent_info>> loadTorrentFile(const std::string& path)
{
    const FileReadResult read = readRegularFile(path, maxTorrentFileBytes);
    if (!read)
        return Failure{read.reason()};
    lt::error_code ec;
    auto ti = std::make_shared<lt::torrent_info>(lt::span<char const>(read.content.data(), read.content.size()), ec,
                                                 lt::from_span);
    if (ec)
        return Failure{ec.message()};
    return ti;
}

void writeResumeFile(const std::string& path, const std::vector<char>& bytes)
{
    if (!syncFileSystemOf(std::filesystem::path(path).parent_path().string()))
        return;
    replaceFileAtomically(path, std::string_view(bytes.data(), bytes.size()));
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

SessionControls::SessionControls(lt::session& session) : session_(session)
{
    lt::ip_filter everyone;
    const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    everyone.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    everyone.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    session_.set_peer_class_filter(everyone);
    apply();
}

SessionControls::~SessionControls()
{
    launcherState.pauseHeld = false;
}

void SessionControls::apply()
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
