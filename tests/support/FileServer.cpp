#include "support/FileServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "common/ByteRange.h"

namespace {

int portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The server's side of a connection: the socket on the server's port whose peer is the client's
// port (the client's own socket, in the same process, has the two the other way round). -1 when
// none is open.
int serverSocket(int localPort, int remotePort)
{
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (entry->d_name[0] == '.' || fd == ::dirfd(fds) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage own{}, peer{};
        socklen_t ownSize = sizeof own, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0 && portOf(own) == localPort &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 && portOf(peer) == remotePort) {
            found = fd;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Resets the connection (RST): with a zero linger, closing the socket resets it. The socket is closed
// by putting /dev/null in its place, so the number the server holds stays valid: its next write or
// read fails or ends, and it closes the number itself.
void resetConnection(int fd)
{
    if (fd < 0)
        return;
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
    }
}

// Ends a body that has no length: the server would keep the connection for the next request, so
// its sending side is shut down here, which the client reads as the body's end.
void endBody(httplib::DataSink& sink, int fd)
{
    sink.done();
    if (fd >= 0)
        ::shutdown(fd, SHUT_WR);
}

// Waits `delay` — the scripted slow or stalled body itself — in small steps that end at once when
// the server stops. False when it stopped.
bool pause(std::chrono::milliseconds delay, const std::atomic<bool>& stopping)
{
    for (auto waited = std::chrono::milliseconds(0); waited < delay; waited += std::chrono::milliseconds(5)) {
        if (stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping;
}

}  // namespace

std::string makeContent(size_t size, uint32_t seed)
{
    std::string content(size, '\0');
    std::mt19937 generator(seed);
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const uint32_t word = generator();
        std::memcpy(&content[i], &word, 4);
    }
    for (; i < size; ++i)
        content[i] = static_cast<char>(generator());
    return content;
}

namespace {

std::string ownPrefix()
{
    static std::atomic<unsigned> instances{0};
    return "/s" + std::to_string(::getpid()) + "-" + std::to_string(instances++);
}

}  // namespace

FileServer::FileServer(TestServer::Scheme scheme, TestServer::Certificate certificate)
    : server_(scheme, certificate), prefix_(ownPrefix())
{
    server_.server().Get(
        R"(.*)", [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); });
}

FileServer::~FileServer()
{
    *stopping_ = true;  // slow bodies give up at once
    server_.stop();
}

void FileServer::addFile(const std::string& path, std::string content)
{
    std::lock_guard guard(lock_);
    const auto size = static_cast<int64_t>(content.size());
    files_[path] = Content{std::make_shared<const std::string>(std::move(content)), size};
}

void FileServer::setValidators(const std::string& path, Validators validators)
{
    std::lock_guard guard(lock_);
    validators_[path] = std::move(validators);
}

void FileServer::addZeroFile(const std::string& path, int64_t size)
{
    std::lock_guard guard(lock_);
    files_[path] = Content{nullptr, size};
}

void FileServer::script(const std::string& path, std::vector<Answer> answers, Answer then)
{
    std::lock_guard guard(lock_);
    scripts_[path] = Script{std::move(answers), 0, then};
}

void FileServer::script(const std::string& path, std::vector<Answer> answers)
{
    script(path, std::move(answers), Answer());
}

void FileServer::closeEachConnection()
{
    server_.server().set_keep_alive_max_count(1);
}

void FileServer::start()
{
    server_.start();
}

FileServer::Answer FileServer::nextAnswer(const std::string& path)
{
    auto it = scripts_.find(path);
    if (it == scripts_.end())
        return {};
    Script& s = it->second;
    return s.next < s.answers.size() ? s.answers[s.next++] : s.then;
}

std::vector<FileServer::LoggedRequest> FileServer::requests(const std::string& path) const
{
    std::lock_guard guard(lock_);
    std::vector<LoggedRequest> out;
    for (const auto& [entry, progress] : log_) {
        if (!path.empty() && entry.path != path)
            continue;
        out.push_back(entry);
        out.back().bytesSent = progress->sent;
        out.back().finished = progress->finished;
    }
    return out;
}

void FileServer::handle(const httplib::Request& request, httplib::Response& response)
{
    // httplib cuts a body to the Range header by itself (and miscounts a last position at or past
    // the end of the file); these answers take the Range header into their own hands. The request
    // object is the server's own, not a constant.
    const_cast<httplib::Request&>(request).ranges.clear();
    if (request.path.rfind(prefix_ + "/", 0) != 0) {
        response.status = 404;  // not one of this server's URLs (see url())
        return;
    }
    const std::string path = request.path.substr(prefix_.size());

    LoggedRequest entry;
    entry.method = request.method;
    entry.path = path;
    entry.range = request.get_header_value("Range");
    entry.remotePort = request.remote_port;
    for (const auto& [name, value] : request.headers)
        entry.headers.emplace(name, value);
    auto progress = std::make_shared<Progress>();

    Content content;
    bool found = false;
    Answer answer;
    Validators validators;
    {
        std::lock_guard guard(lock_);
        answer = nextAnswer(path);
        if (const auto named = validators_.find(path); named != validators_.end())
            validators = named->second;
        auto it = files_.find(path);
        if (it != files_.end()) {
            content = it->second;
            found = true;
        }
    }
    auto logAnswer = [&](int status, int64_t bodyBytes) {
        entry.status = status;
        entry.bodyBytes = bodyBytes;
        std::lock_guard guard(lock_);
        log_.emplace_back(entry, progress);
    };
    auto stopping = stopping_;
    // The answer leaves when the handler returns: a delayed head waits here.
    struct HeadDelay {
        std::chrono::milliseconds delay;
        const std::atomic<bool>& stopping;
        ~HeadDelay() { pause(delay, stopping); }
    } headDelay{answer.headDelay, *stopping};
    const int socket =
        answer.reset || answer.noContentLength ? serverSocket(request.local_port, request.remote_port) : -1;

    if (answer.reset && answer.cutAfter < 0) {
        logAnswer(0, 0);
        progress->finished = true;
        resetConnection(socket);
        return;
    }
    if (!answer.redirectTo.empty()) {
        response.set_redirect(answer.redirectTo);
        progress->finished = true;
        logAnswer(response.status, 0);
        return;
    }
    if (answer.status != 0 || !found) {
        response.status = answer.status != 0 ? answer.status : 404;
        response.set_content("status " + std::to_string(response.status) + "\n", "text/plain");
        progress->finished = true;
        logAnswer(response.status, static_cast<int64_t>(response.body.size()));
        return;
    }

    const int64_t size = content.size;
    ByteRange range{0, size - 1};
    response.status = 200;
    if (!validators.etag.empty())
        response.set_header("ETag", validators.etag);
    if (!validators.lastModified.empty())
        response.set_header("Last-Modified", validators.lastModified);
    // If-Range names the version the client has: a tag compares strongly, a date exactly.
    const std::string ifRange = request.get_header_value("If-Range");
    const bool otherVersion =
        validators.honourIfRange && !ifRange.empty() &&
        (ifRange.front() == '"' ? ifRange != validators.etag : ifRange != validators.lastModified);
    if (!entry.range.empty() && !answer.ignoreRange && !otherVersion) {
        const auto asked = parseRangeRequest(entry.range, size);
        if (!asked) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            response.set_content("", "text/plain");
            progress->finished = true;
            logAnswer(416, 0);
            return;
        }
        range = *asked;
        range.first = std::clamp<int64_t>(range.first + answer.rangeShift, 0, size - 1);
        range.last = std::max(range.first, range.last - answer.shortBy);
        response.status = 206;
        if (!answer.omitContentRange)
            response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" +
                                                     (answer.unknownTotal ? std::string("*") : std::to_string(size)));
    }
    response.set_header("Accept-Ranges", "bytes");
    const int64_t length = range.last - range.first + 1;
    const int64_t bodyLength = length + answer.extraBytes;
    logAnswer(response.status, length);
    if (bodyLength <= 0) {
        response.set_content("", "application/octet-stream");
        progress->finished = true;
        return;
    }

    const int64_t first = range.first;
    // Sends the body from `offset` on, one piece per call; false ends the connection.
    auto provide = [content, first, length, bodyLength, answer, progress, stopping, socket](size_t offset,
                                                                                            httplib::DataSink& sink) {
        static const std::string zeros(256 * 1024, '\0');
        static const std::string extra(256 * 1024, 'X');
        const auto at = static_cast<int64_t>(offset);
        if (at >= bodyLength) {
            sink.done();
            return true;
        }
        const int64_t chunk = answer.slowChunk != 0 ? static_cast<int64_t>(answer.slowChunk) : 256 * 1024;
        int64_t piece = std::min(bodyLength - at, chunk);
        if (!pause(answer.slowDelay, *stopping))
            return false;
        const bool cuts = answer.cutAfter >= 0 && answer.cutAfter < bodyLength;
        if (cuts) {
            if (at >= answer.cutAfter)
                return false;
            piece = std::min(piece, answer.cutAfter - at);
        }
        // File bytes up to the range's end, then the extra ones.
        const char* data = at >= length    ? extra.data()
                           : content.bytes ? content.bytes->data() + first + at
                                           : zeros.data();
        if (at < length)
            piece = std::min(piece, length - at);
        if (!content.bytes || at >= length)
            piece = std::min<int64_t>(piece, static_cast<int64_t>(zeros.size()));
        if (!sink.write(data, static_cast<size_t>(piece)))
            return false;
        progress->sent += piece;
        if (cuts && at + piece >= answer.cutAfter) {
            // The connection ends in the middle of the body: reset, or closed. Without a length the
            // close is a clean end that the client cannot tell from a complete body.
            if (answer.reset) {
                resetConnection(socket);
                return false;
            }
            if (answer.noContentLength)
                endBody(sink, socket);
            return answer.noContentLength;
        }
        if (at + piece == bodyLength) {
            progress->finished = true;
            if (answer.noContentLength)
                endBody(sink, socket);
        }
        return true;
    };
    if (answer.noContentLength) {
        response.set_header("Connection", "close");
        response.set_content_provider("application/octet-stream", [provide](size_t offset, httplib::DataSink& sink) {
            return provide(offset, sink);
        });
    } else {
        response.set_content_provider(
            static_cast<size_t>(bodyLength), "application/octet-stream",
            [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    }
}
