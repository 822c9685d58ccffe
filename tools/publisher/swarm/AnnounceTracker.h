#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace httplib {
class Server;
}

// A minimal HTTP BitTorrent tracker for one swarm on 127.0.0.1: GET /announce answers with the
// compact list of every peer it knows (announced ones and ones added by hand), except the
// asking peer itself. The info-hash is not looked at. Handlers run on the server's threads.
class AnnounceTracker {
public:
    AnnounceTracker();
    ~AnnounceTracker();
    AnnounceTracker(const AnnounceTracker&) = delete;
    AnnounceTracker& operator=(const AnnounceTracker&) = delete;

    // Serve /announce on a server of the caller's (which listens on 127.0.0.1).
    void attach(httplib::Server& server);

    // Or run a plain HTTP server of its own on 127.0.0.1 with an ephemeral port. False when
    // the port cannot be bound.
    bool start();
    void stop();
    // The announce URL of its own server. libtorrent accepts a tracker on localhost only when
    // its path ends in /announce.
    std::string announceUrl() const;

    // A peer on 127.0.0.1 listed in every answer (a seeder that does not announce itself).
    void addPeer(uint16_t port);
    int announceCount() const;

private:
    mutable std::mutex lock_;
    std::set<std::pair<uint32_t, uint16_t>> peers_;  // IPv4 address in host order, port
    int announces_ = 0;
    std::unique_ptr<httplib::Server> own_;
    std::thread thread_;
    int port_ = 0;
};
