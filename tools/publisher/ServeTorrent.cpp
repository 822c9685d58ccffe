#include "ServeTorrent.h"

#include <chrono>
#include <fstream>

#include "swarm/TorrentMaking.h"

DemoSwarm::DemoSwarm() = default;
DemoSwarm::~DemoSwarm() = default;

bool DemoSwarm::start(const std::filesystem::path& content, const std::filesystem::path& torrentPath, std::string& error)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(content, ec).lexically_normal();
    const auto name = absolute.has_filename() ? absolute.filename() : absolute.parent_path().filename();
    const auto root = absolute.has_filename() ? absolute.parent_path() : absolute.parent_path().parent_path();
    if (ec || !std::filesystem::exists(root / name)) {
        error = "no demo content at " + content.string();
        return false;
    }
    if (!tracker_.start()) {
        error = "cannot start the tracker on 127.0.0.1";
        return false;
    }
    const std::string torrent = makePrivateTorrent(root, name.string(), tracker_.announceUrl(), 0, error);
    if (torrent.empty())
        return false;
    std::filesystem::create_directories(torrentPath.parent_path(), ec);
    std::ofstream out(torrentPath, std::ios::binary | std::ios::trunc);
    if (!(out << torrent) || !out.flush()) {
        error = "cannot write " + torrentPath.string();
        return false;
    }
    // The content was just made and hashed, so the seeder need not check it again.
    seeder_ = std::make_unique<LoopbackSeeder>(torrent, root.string(), LoopbackSeeder::Options{});
    if (!seeder_->waitUntilSeeding(std::chrono::seconds(60), error))
        return false;
    tracker_.addPeer(seeder_->port());
    return true;
}

uint16_t DemoSwarm::seederPort() const
{
    return seeder_ ? seeder_->port() : 0;
}
