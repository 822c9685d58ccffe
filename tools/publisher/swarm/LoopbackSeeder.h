#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <libtorrent/settings_pack.hpp>

// The settings every session of the tests, the benchmarks and the demo starts from: listening on
// 127.0.0.1 only, DHT, local service discovery, UPnP and NAT-PMP off; uTP in both directions as
// asked. Everything else keeps libtorrent's defaults.
libtorrent::settings_pack loopbackSessionSettings(bool utp);

// A libtorrent session that seeds one torrent from local content. It listens on 127.0.0.1 only,
// with DHT, local service discovery, UPnP and NAT-PMP off, so it never sends a packet beyond
// the loopback interface. Methods are called from one thread; the session runs its own.
// With seedMode off and a savePath that lacks the content, it downloads the torrent like any peer
// (a leecher of a test's swarm).
class LoopbackSeeder {
public:
    struct Options {
        int uploadRateLimit = 0;  // bytes per second, 0 for none
        // Trust the content without hashing it first (it was just made); each piece is still
        // verified when first read for upload.
        bool seedMode = true;
        // Accept uTP as well as TCP. libtorrent clients try uTP first; a seeder without it
        // makes them wait for the uTP attempt to time out before they fall back to TCP.
        bool allowUtp = true;
    };

    // torrentBytes: the bencoded torrent; savePath holds its content.
    LoopbackSeeder(const std::string& torrentBytes, const std::string& savePath, Options options);
    ~LoopbackSeeder();
    LoopbackSeeder(const LoopbackSeeder&) = delete;
    LoopbackSeeder& operator=(const LoopbackSeeder&) = delete;

    // Waits until the torrent is seeding and the listen socket is open. False with error set when
    // that does not happen within limit.
    bool waitUntilSeeding(std::chrono::milliseconds limit, std::string& error);
    uint16_t port() const;
    // Payload bytes uploaded since the seeder started.
    int64_t uploadedPayload() const;
    // Payload bytes downloaded since it started (a leecher's), and whether it has every piece.
    int64_t downloadedPayload() const;
    bool complete() const;
    // The peers connected to it now (half-open ones included).
    int connectedPeers() const;
    void setUploadRateLimit(int bytesPerSecond);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
