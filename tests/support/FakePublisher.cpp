/*
 * Plays the publisher's server on the local machine: it serves an encrypted configuration and
 * records the events posted to it. Server threads run the route handlers while the test changes
 * the answer or reads the records, so both sides share lock_. A test can hold configuration
 * requests back and release them later. The matching settings are available as a Deployment for
 * this process or as JSON text.
 */
#include "support/FakePublisher.h"

#include "remote/RemoteConfig.h"

std::string FakePublisher::Event::header(const std::string& name) const
{
    auto it = headers.find(name);
    // An absent header and an empty one look the same to the caller.
    return it == headers.end() ? std::string() : it->second;
}

FakePublisher::FakePublisher(const std::function<void(httplib::Server&)>& extraRoutes, int port)
{
    server_.server().Get(configPath, [this](const httplib::Request&, httplib::Response& res) {
        std::unique_lock guard(lock_);
        // Counted before the wait, so a test can see that a request has arrived while its answer
        // is still held.
        ++configRequests_;
        // The wait gives up lock_, which lets setConfig or setStatus run meanwhile; status and
        // body are read afterwards, so the answer carries their latest values. After one minute it
        // is sent even if still held.
        released_.wait_for(guard, std::chrono::minutes(1), [this] { return !holding_; });
        res.status = status_;
        res.set_content(body_, "text/plain");
    });
    server_.server().Post(eventPath, [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard guard(lock_);
            events_.push_back({req.body, req.headers});
        }
        res.set_content(R"({"code":0})", "application/json");
    });
    // Extra routes are registered before the server starts, so they are there from the first
    // request.
    if (extraRoutes)
        extraRoutes(server_.server());
    server_.start(port);
}

FakePublisher::~FakePublisher()
{
    holdConfigAnswers(false);  // the server's stop waits for the requests under way
}

void FakePublisher::holdConfigAnswers(bool hold)
{
    {
        std::lock_guard guard(lock_);
        holding_ = hold;
    }
    released_.notify_all();
}

void FakePublisher::setConfig(const std::string& plainJson)
{
    // Uses the same key that deployment() hands out, so a client set up from it can decrypt the
    // body.
    setRawBody(encryptConfig(plainJson, configKey, ""));
}

void FakePublisher::setRawBody(std::string body)
{
    std::lock_guard guard(lock_);
    body_ = std::move(body);
}

void FakePublisher::setStatus(int status)
{
    std::lock_guard guard(lock_);
    status_ = status;
}

std::vector<FakePublisher::Event> FakePublisher::events() const
{
    std::lock_guard guard(lock_);
    return events_;
}

int FakePublisher::configRequests() const
{
    std::lock_guard guard(lock_);
    return configRequests_;
}

Deployment FakePublisher::deployment() const
{
    Deployment d;
    d.apiHost = "127.0.0.1";
    // The port comes from the running server, which the constructor has already started.
    d.apiPort = static_cast<uint16_t>(server_.port());
    d.configKeyText = configKey;
    d.eventToken = eventToken;
    d.caBundle = TestCa::instance().caPath;
    d.bittorrent.listenInterfaces = "127.0.0.1:0";
    d.bittorrent.dht = d.bittorrent.lsd = d.bittorrent.upnp = d.bittorrent.natpmp = false;
    return d;
}

void FakePublisher::useAsDeployment() const
{
    setDeploymentForTesting(deployment());
}

std::string FakePublisher::deploymentFile(const FileOptions& options) const
{
    const Deployment d = deployment();
    // An apiPort of 0 means this publisher's own port; another value points the client elsewhere.
    // The brace ending this expression closes only the bittorrent object, so requiredFreeBytes
    // lands at the top level and the return adds the last brace.
    std::string json = "{\"apiHost\":\"" + d.apiHost + ":" +
                       std::to_string(options.apiPort != 0 ? options.apiPort : d.apiPort) + "\",\"configKey\":\"" +
                       d.configKeyText + "\",\"eventToken\":\"" + d.eventToken + "\",\"caBundle\":\"" + d.caBundle +
                       "\",\"bittorrent\":{\"listenInterfaces\":\"127.0.0.1:0\",\"dht\":false,\"lsd\":false," +
                       "\"upnp\":false,\"natpmp\":false" + (options.utp ? "" : ",\"utp\":false") + "}";
    if (options.requiredFreeBytes)
        json += ",\"requiredFreeBytes\":" + std::to_string(*options.requiredFreeBytes);
    return json + "}";
}
