/*
 * Keeps one set of peers, guarded by lock_, that announces and addPeer() fill and successful
 * answers list. start() binds the port before its thread listens, so announceUrl() is usable once
 * it has returned true. A server given to attach() calls back into this object, which must outlive
 * its handlers.
 */
#include "swarm/AnnounceTracker.h"

#include <arpa/inet.h>

#include <chrono>

#include <httplib.h>

namespace {

std::string bencodedString(const std::string& s)
{
    return std::to_string(s.size()) + ":" + s;
}

}  // namespace

AnnounceTracker::AnnounceTracker() = default;

AnnounceTracker::~AnnounceTracker()
{
    stop();
}

void AnnounceTracker::attach(httplib::Server& server)
{
    server.Get("/announce", [this](const httplib::Request& req, httplib::Response& res) {
        in_addr address{};
        const int port = req.has_param("port") ? std::atoi(req.get_param_value("port").c_str()) : 0;
        // A missing port counts as 0 and is refused, as is an address that is not IPv4.
        if (::inet_pton(AF_INET, req.remote_addr.c_str(), &address) != 1 || port <= 0 || port > 65535) {
            res.set_content("d14:failure reason15:bad announce ine", "text/plain");
            return;
        }
        const std::pair<uint32_t, uint16_t> self{ntohl(address.s_addr), static_cast<uint16_t>(port)};
        std::string compact;
        {
            std::lock_guard guard(lock_);
            ++announces_;
            if (req.get_param_value("event") == "stopped")
                peers_.erase(self);
            else
                peers_.insert(self);
            for (const auto& [ip, peerPort] : peers_) {
                if (std::pair{ip, peerPort} == self)
                    continue;
                const uint32_t ipN = htonl(ip);
                const uint16_t portN = htons(peerPort);
                compact.append(reinterpret_cast<const char*>(&ipN), 4);
                compact.append(reinterpret_cast<const char*>(&portN), 2);
            }
        }
        res.set_content("d8:intervali30e12:min intervali5e5:peers" + bencodedString(compact) + "e", "text/plain");
    });
}

bool AnnounceTracker::start()
{
    own_ = std::make_unique<httplib::Server>();
    attach(*own_);
    port_ = own_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return false;
    thread_ = std::thread([this] { own_->listen_after_bind(); });
    // Waits up to about 5 seconds (500 rounds of 10 ms) for the listening thread.
    for (int i = 0; i < 500 && !own_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return own_->is_running();
}

void AnnounceTracker::stop()
{
    // Not joinable if start() never reached the thread or stop() already ran, so a repeated call
    // does nothing.
    if (thread_.joinable()) {
        own_->stop();
        thread_.join();
    }
}

std::string AnnounceTracker::announceUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

void AnnounceTracker::addPeer(uint16_t port)
{
    std::lock_guard guard(lock_);
    // INADDR_LOOPBACK is in host order, like the addresses in the set; adding a port twice leaves
    // one entry.
    peers_.insert({INADDR_LOOPBACK, port});
}

int AnnounceTracker::announceCount() const
{
    std::lock_guard guard(lock_);
    return announces_;
}
