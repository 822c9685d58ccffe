#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "launch/Deployment.h"
#include "support/TestServer.h"

// The publisher's API on a loopback HTTPS server: GET /Brimvale/Loader/V3/VOXANE answers with the
// encrypted configuration (or a raw body, with a settable status), POST /Brimvale/Event/Index/VOXANE
// is recorded. Thread-safe: the server thread answers while the test changes the answer.
class FakePublisher {
public:
    static constexpr const char* configKey = "k3Y7fGq9Lm2Np4Rs6Tu8Vw0Xy1Za5Bc7";  // 32 characters
    static constexpr const char* eventToken = "t0K3n5Am6Le7Xy8Z";                 // 16 characters
    static constexpr const char* configPath = "/Brimvale/Loader/V3/VOXANE";
    static constexpr const char* eventPath = "/Brimvale/Event/Index/VOXANE";

    struct Event {
        std::string body;
        httplib::Headers headers;  // names compare case-insensitively
        std::string header(const std::string& name) const;
    };

    // Starts the server (on `port` when given). extraRoutes may add routes of its own before it starts.
    explicit FakePublisher(const std::function<void(httplib::Server&)>& extraRoutes = {}, int port = 0);
    ~FakePublisher();
    FakePublisher(const FakePublisher&) = delete;
    FakePublisher& operator=(const FakePublisher&) = delete;

    // The configuration document, encrypted with configKey and the all-zero IV.
    void setConfig(const std::string& plainJson);
    // A body served as it is (an error page, a broken document, an empty body).
    void setRawBody(std::string body);
    void setStatus(int status);
    // While held, configuration requests are counted but not answered (for at most a minute), so
    // that a test can act while a client is certainly inside its request.
    void holdConfigAnswers(bool hold);

    std::vector<Event> events() const;
    int configRequests() const;

    // Deployment settings pointing at this server, trusting the test CA.
    Deployment deployment() const;
    // Makes them the process's deployment settings (setDeploymentForTesting).
    void useAsDeployment() const;

    // The same settings as a deployment file's text (VOXANE_DEPLOYMENT), for the program run as a
    // child: BitTorrent on loopback without discovery, and these further choices.
    struct FileOptions {
        std::optional<uint64_t> requiredFreeBytes = 0;  // none: the program's own default
        int apiPort = 0;                                // 0: this server's; another for an API that comes later
        bool utp = true;
    };
    std::string deploymentFile(const FileOptions& options) const;
    std::string deploymentFile() const { return deploymentFile(FileOptions{}); }

    TestServer& server() { return server_; }
    std::wstring host() const { return L"127.0.0.1"; }

private:
    mutable std::mutex lock_;
    std::condition_variable released_;
    bool holding_ = false;
    std::string body_;
    int status_ = 200;
    int configRequests_ = 0;
    std::vector<Event> events_;
    TestServer server_;
};
