#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// Real nginx (Debian's nginx-light, /usr/sbin/nginx) as the CDN of a test or a benchmark: it
// serves one folder on 127.0.0.1, on a free port, with its own byte-range support. Its generated
// config, pid file, logs and temporary folders live in workDir. It runs as a single foreground
// process (no daemon, no master), so it works as root and as any other user, and ends with the
// object.
class Nginx {
public:
    struct Options {
        std::filesystem::path root;     // the folder served at "/"
        std::filesystem::path workDir;  // created when missing
        bool tls = false;               // HTTPS with certPath/keyPath (e.g. TestCa's)
        std::string certPath, keyPath;
        std::string limitRate;  // nginx's limit_rate per connection (e.g. "40m"), empty for none
    };

    static constexpr const char* binary = "/usr/sbin/nginx";
    static bool available();

    explicit Nginx(Options options);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Starts nginx and waits (at most 30 s) until it accepts connections. On failure error says
    // why (with the tail of nginx's error log).
    bool start(std::string* error = nullptr);
    // After stop: starts nginx again on the port it had, so that URLs handed out stay good.
    bool restart(std::string* error = nullptr);
    void stop();

    int port() const { return port_; }
    std::string url(const std::string& path) const;  // path starts with "/"

    // The access log, one line per request: method, URI, the Range header ("-" when none), status
    // and body bytes sent, separated by single blanks.
    std::vector<std::string> accessLog() const;
    // The same requests with the If-Range header each sent: method, URI, Range ("-" when none),
    // If-Range in double quotes ("-" when none), status.
    std::vector<std::string> ifRangeLog() const;
    // The body bytes the access log's lines from fromLine on say were sent.
    int64_t bodyBytesSent(size_t fromLine = 0) const;
    // The connections to nginx that are still open on either end (connecting, established, or
    // closed by the client but not yet by nginx), from the kernel's table. nginx writes a
    // request's log line before it closes the request's connection, so once this is 0 every
    // request that reached it is in the access log.
    int openConnections() const;

private:
    bool startOnce(std::string& error);
    std::vector<std::string> logLines(const char* name) const;

    Options options_;
    int port_ = 0;
    bool keepPort_ = false;
    pid_t pid_ = -1;
};
