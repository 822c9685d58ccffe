#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestServer.h"

// A download server on 127.0.0.1 (HTTP or HTTPS, on a TestServer): serves in-memory files with
// byte ranges, answers single requests with scripted faults, and logs every request it saw.
class FileServer {
public:
    // How one request is answered. The default is a correct answer: 206 with Content-Range for a
    // ranged request, 200 with the whole file otherwise.
    struct Answer {
        int status = 0;                          // a fixed status (403, 404, 500, ...) with a short page; 0: the file
        bool ignoreRange = false;                // 200 with the whole file, even to a ranged request
        bool omitContentRange = false;           // 206 without its Content-Range header
        bool unknownTotal = false;               // Content-Range with "*" as the total
        int64_t cutAfter = -1;                   // close the connection after this many body bytes
        size_t slowChunk = 0;                    // send the body in pieces of this size ...
        std::chrono::milliseconds slowDelay{0};  // ... each after this pause
        bool reset = false;                      // reset the connection (TCP RST): before the head, or at cutAfter
        int64_t rangeShift = 0;                  // a 206 whose range starts this many bytes later (earlier) than asked
        int64_t shortBy = 0;                     // a 206 whose range ends this many bytes before the one asked for
        bool noContentLength = false;            // the body ends where the connection closes (cleanly at cutAfter)
        int64_t extraBytes = 0;                  // bytes past the range or file that Content-Length counts
        std::string redirectTo = {};             // 302 to this URL
        std::chrono::milliseconds headDelay{0};  // the answer leaves only after this pause
    };

    struct LoggedRequest {
        std::string method, path;
        std::string range;  // the Range header's value, empty when none was sent
        std::multimap<std::string, std::string> headers;
        int status = 0;
        int64_t bodyBytes = 0;  // body bytes the answer was to carry
        int64_t bytesSent = 0;  // body bytes the server managed to send
        bool finished = false;  // every body byte of the answer was sent
        int remotePort = 0;     // the client's port: requests with the same one came over one connection
    };

    explicit FileServer(TestServer::Scheme scheme = TestServer::Scheme::Http,
                        TestServer::Certificate certificate = TestServer::Certificate::Valid);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    void addFile(const std::string& path, std::string content);
    // A file of `size` zero bytes that is never held in memory (for sizes near and past 1 GiB).
    void addZeroFile(const std::string& path, int64_t size);
    // The version of a file its answers name (ETag and Last-Modified, each sent when not empty).
    // With honourIfRange a ranged request whose If-Range names another version (a weak tag never
    // matches) is answered 200 with the whole file; without, If-Range is ignored. A file replaced
    // by addFile keeps the validators set for its path.
    struct Validators {
        std::string etag = {};
        std::string lastModified = {};
        bool honourIfRange = true;
    };
    void setValidators(const std::string& path, Validators validators);
    // The next requests for path are answered with `answers`, one each in order; later ones with `then`.
    void script(const std::string& path, std::vector<Answer> answers, Answer then);
    void script(const std::string& path, std::vector<Answer> answers);
    // Each connection is closed after the answer to its first request (before start()).
    void closeEachConnection();
    void start();

    // Every URL carries a folder of this server's own in front of path, so that a client of another
    // test (another process, even) that still asks at this port for a server of its own that has
    // gone is answered 404 and never taken for one of ours: it is neither logged nor scripted.
    std::string url(const std::string& path) const { return server_.url(prefix_ + path); }
    int port() const { return server_.port(); }
    // Requests seen so far, in arrival order; only those for path when it is given.
    std::vector<LoggedRequest> requests(const std::string& path = {}) const;

private:
    struct Progress {
        std::atomic<int64_t> sent{0};
        std::atomic<bool> finished{false};
    };
    struct Content {
        std::shared_ptr<const std::string> bytes;  // null for a file of zeros
        int64_t size = 0;
    };
    struct Script {
        std::vector<Answer> answers;
        size_t next = 0;
        Answer then;
    };
    void handle(const httplib::Request& request, httplib::Response& response);
    Answer nextAnswer(const std::string& path);

    TestServer server_;
    const std::string prefix_;  // "/s<process>-<instance>"
    mutable std::mutex lock_;
    std::map<std::string, Content> files_;
    std::map<std::string, Validators> validators_;
    std::map<std::string, Script> scripts_;
    std::vector<std::pair<LoggedRequest, std::shared_ptr<Progress>>> log_;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

// A deterministic pseudo-random content of `size` bytes (the same seed gives the same bytes).
std::string makeContent(size_t size, uint32_t seed = 1);
