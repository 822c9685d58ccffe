#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "swarm/AnnounceTracker.h"
#include "swarm/LoopbackSeeder.h"

// The BitTorrent side of `voxane-publisher serve --mode bt`: a private torrent of the demo
// content, a tracker and a seeder, all on 127.0.0.1 with DHT, local discovery, UPnP and NAT-PMP
// off. The CDN serves the torrent file, and the configuration names its CDN URL as the only entry
// of its url list. Runs until destroyed; everything it starts has its own threads.
class DemoSwarm {
public:
    DemoSwarm();
    ~DemoSwarm();

    // content: the file or folder the torrent carries (its name becomes the torrent's name).
    // torrentPath: where the torrent file is written, normally inside the CDN's folder. seed: start
    // the seeder (else the tracker lists no peer). False with error set when something cannot be
    // made or started.
    bool start(const std::filesystem::path& content, const std::filesystem::path& torrentPath, bool seed,
               std::string& error);

    std::string announceUrl() const { return tracker_.announceUrl(); }
    uint16_t seederPort() const;  // 0 without a seeder

private:
    AnnounceTracker tracker_;
    std::unique_ptr<LoopbackSeeder> seeder_;
};
