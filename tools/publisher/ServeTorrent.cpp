#include "ServeTorrent.h"

#include <chrono>
#include <fstream>

#include "Serve.h"
#include "swarm/TorrentMaking.h"

namespace {

// Mode "bt": the configuration's url list names the torrent file on the CDN; the torrent carries
// the demo content folder, which a tracker and a seeder on 127.0.0.1 serve.
class TorrentDelivery : public ServeDelivery {
public:
    bool start(const ServeSetup& setup, std::vector<std::string>& urls, std::string& error) override
    {
        const std::filesystem::path cdnDir = std::filesystem::path(setup.stateDir) / "torrent-cdn";
        torrentPath_ = cdnDir / "VOXANE.torrent";
        if (!swarm_.start(setup.contentDir, torrentPath_, setup.seeder, error))
            return false;
        ServeSetup cdnSetup = setup;
        cdnSetup.contentDir = cdnDir.string();
        cdn_ = makeFileCdn(".torrent", "application/x-bittorrent");
        if (!cdn_->start(cdnSetup, urls, error))
            return false;
        if (!setup.webSeed)
            return true;
        // With --web-seed a second server holds the game as the torrent's web seed, so that it
        // installs with no peer online. Plain HTTP: libtorrent checks a web seed's certificate
        // against the system's authorities only, never the demo's own, and every piece it sends
        // is checked against the torrent's hashes anyway (the torrent itself comes over HTTPS).
        ServeSetup seedSetup = cdnSetup;
        seedSetup.plainHttp = true;
        seedSetup.port = 0;
        seedCdn_ = makeFileCdn(".torrent", "application/x-bittorrent", setup.contentDir);
        std::vector<std::string> ignored;
        return seedCdn_->start(seedSetup, ignored, error);
    }

    std::vector<std::string> describe() const override
    {
        std::vector<std::string> lines = cdn_ ? cdn_->describe() : std::vector<std::string>{};
        for (const auto& seed : webSeeds())
            lines.push_back("web seed: " + seed + " (plain HTTP)");
        lines.push_back("torrent: " + torrentPath_.string() + " (private)");
        lines.push_back("tracker: " + swarm_.announceUrl());
        lines.push_back(swarm_.seederPort() ? "seeder: 127.0.0.1:" + std::to_string(swarm_.seederPort())
                                            : std::string("seeder: none"));
        return lines;
    }

    std::vector<std::pair<std::string, std::string>> portFileEntries() const override
    {
        auto entries = cdn_ ? cdn_->portFileEntries() : std::vector<std::pair<std::string, std::string>>{};
        entries.emplace_back("VOXANE_TRACKER_URL", swarm_.announceUrl());
        entries.emplace_back("VOXANE_SEEDER_PORT", std::to_string(swarm_.seederPort()));
        return entries;
    }

    std::vector<std::string> webSeeds() const override
    {
        return seedCdn_ ? seedCdn_->webSeeds() : std::vector<std::string>{};
    }

    void stop() override
    {
        if (cdn_)
            cdn_->stop();
        if (seedCdn_)
            seedCdn_->stop();
    }

private:
    DemoSwarm swarm_;
    std::unique_ptr<ServeDelivery> cdn_;
    std::unique_ptr<ServeDelivery> seedCdn_;  // --web-seed: the game over plain HTTP
    std::filesystem::path torrentPath_;
};

}  // namespace

static ServeMode btMode("bt", [] { return std::make_unique<TorrentDelivery>(); });

DemoSwarm::DemoSwarm() = default;
DemoSwarm::~DemoSwarm() = default;

bool DemoSwarm::start(const std::filesystem::path& content, const std::filesystem::path& torrentPath, bool seed,
                      std::string& error)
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
    if (!seed)
        return true;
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
