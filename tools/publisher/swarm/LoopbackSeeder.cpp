/*
 * Runs a libtorrent session behind a hidden Impl and reads its state by polling the torrent's
 * status. When the torrent cannot be parsed or added, the constructor keeps the failure text in
 * addError, and waitUntilSeeding() hands it to the caller. Call that before port(), since the
 * listen port is 0 until the session has opened its socket. The counters return 0 for a torrent
 * that was never added.
 */
#include "swarm/LoopbackSeeder.h"

#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace lt = libtorrent;

lt::settings_pack loopbackSessionSettings(bool utp)
{
    lt::settings_pack pack;
    // Port 0 lets the system pick a free port, so several sessions can run side by side.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, utp);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
    return pack;
}

struct LoopbackSeeder::Impl {
    lt::session session;
    lt::torrent_handle handle;
    std::string addError;

    // Static because it runs in the initializer list, before any member exists.
    static lt::session_params params(const Options& options)
    {
        lt::settings_pack pack = loopbackSessionSettings(options.allowUtp);
        // No alerts are requested: progress is read from status() instead.
        pack.set_int(lt::settings_pack::alert_mask, 0);
        // Every client on loopback comes from 127.0.0.1. Without this a client that connects while
        // the seeder has not yet seen an earlier client's connection close (a restarted download)
        // is turned away, and libtorrent tries that peer again only a minute later.
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
        // A test swarm has one or two downloaders; let each get every upload slot.
        pack.set_int(lt::settings_pack::unchoke_slots_limit, -1);
        return lt::session_params(std::move(pack));
    }

    Impl(const std::string& torrentBytes, const std::string& savePath, const Options& options)
        : session(params(options))
    {
        lt::error_code ec;
        auto ti = std::make_shared<lt::torrent_info>(torrentBytes.data(), static_cast<int>(torrentBytes.size()), ec);
        if (ec) {
            // handle stays invalid after this return, which the is_valid() checks below detect.
            addError = "bad torrent: " + ec.message();
            return;
        }
        lt::add_torrent_params atp;
        atp.ti = ti;
        atp.save_path = savePath;
        // Without this flag libtorrent checks what is on disk and downloads the pieces that are
        // missing.
        if (options.seedMode)
            atp.flags |= lt::torrent_flags::seed_mode;
        handle = session.add_torrent(std::move(atp), ec);
        if (ec) {
            addError = "cannot add the torrent: " + ec.message();
            return;
        }
        // Per torrent, so that the limit also holds for peers on the local network.
        handle.set_upload_limit(options.uploadRateLimit);
    }
};

LoopbackSeeder::LoopbackSeeder(const std::string& torrentBytes, const std::string& savePath, Options options)
    : impl_(std::make_unique<Impl>(torrentBytes, savePath, options))
{
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
LoopbackSeeder::~LoopbackSeeder() = default;

bool LoopbackSeeder::waitUntilSeeding(std::chrono::milliseconds limit, std::string& error)
{
    // Must come first: a torrent that was not added has no valid handle to ask for its status.
    if (!impl_->addError.empty()) {
        error = impl_->addError;
        return false;
    }
    // A steady clock, so a change of the system time cannot stretch or cut the wait. With a limit
    // of 0 the loop is skipped and the call reports a timeout.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto st = impl_->handle.status();
        if (st.errc) {
            error = "seeder: " + st.errc.message();
            return false;
        }
        if (impl_->session.listen_port() != 0 && st.is_seeding)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "seeder did not start seeding in time";
    return false;
}

uint16_t LoopbackSeeder::port() const
{
    return impl_->session.listen_port();
}

int64_t LoopbackSeeder::uploadedPayload() const
{
    // status() waits for an answer from the session's own thread, so each poll costs a round trip.
    return impl_->handle.is_valid() ? impl_->handle.status().total_payload_upload : 0;
}

int64_t LoopbackSeeder::downloadedPayload() const
{
    return impl_->handle.is_valid() ? impl_->handle.status().total_payload_download : 0;
}

bool LoopbackSeeder::complete() const
{
    return impl_->handle.is_valid() && impl_->handle.status().is_seeding;
}

int LoopbackSeeder::connectedPeers() const
{
    return impl_->handle.is_valid() ? impl_->handle.status().num_peers : 0;
}

void LoopbackSeeder::setUploadRateLimit(int bytesPerSecond)
{
    impl_->handle.set_upload_limit(bytesPerSecond);
}
