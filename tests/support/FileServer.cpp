#include "support/FileServer.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

namespace {

struct ByteRange {
    int64_t first = 0, last = 0;
};

// "bytes=first-last", "bytes=first-" or "bytes=-suffix" against a file of `size` bytes; the last
// position is clamped to the end of the file. False when the range cannot be satisfied.
bool parseRange(const std::string& value, int64_t size, ByteRange& out)
{
    if (value.rfind("bytes=", 0) != 0)
        return false;
    const std::string rangeText = value.substr(6, value.find(',') == std::string::npos ? std::string::npos : value.find(',') - 6);
    const size_t dash = rangeText.find('-');
    if (dash == std::string::npos)
        return false;
    const std::string a = rangeText.substr(0, dash), b = rangeText.substr(dash + 1);
    try {
        if (a.empty()) {
            const int64_t suffix = std::stoll(b);
            if (suffix <= 0 || size == 0)
                return false;
            out.first = std::max<int64_t>(0, size - suffix);
            out.last = size - 1;
        } else {
            out.first = std::stoll(a);
            out.last = b.empty() ? size - 1 : std::min<int64_t>(std::stoll(b), size - 1);
        }
    } catch (...) {
        return false;
    }
    return out.first < size && out.first <= out.last;
}

} // namespace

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

FileServer::FileServer(TestServer::Scheme scheme) : server_(scheme)
{
    server_.server().Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
}

FileServer::~FileServer()
{
    *stopping_ = true;  // slow bodies give up at once
    server_.stop();
}

void FileServer::addFile(const std::string& path, std::string content)
{
    std::lock_guard guard(lock_);
    files_[path] = std::make_shared<const std::string>(std::move(content));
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

    LoggedRequest entry;
    entry.method = request.method;
    entry.path = request.path;
    entry.range = request.get_header_value("Range");
    for (const auto& [name, value] : request.headers)
        entry.headers.emplace(name, value);
    auto progress = std::make_shared<Progress>();

    std::shared_ptr<const std::string> content;
    Answer answer;
    {
        std::lock_guard guard(lock_);
        answer = nextAnswer(request.path);
        auto it = files_.find(request.path);
        if (it != files_.end())
            content = it->second;
    }
    auto logAnswer = [&](int status, int64_t bodyBytes) {
        entry.status = status;
        entry.bodyBytes = bodyBytes;
        std::lock_guard guard(lock_);
        log_.emplace_back(entry, progress);
    };

    if (answer.status != 0 || !content) {
        response.status = answer.status != 0 ? answer.status : 404;
        response.set_content("status " + std::to_string(response.status) + "\n", "text/plain");
        progress->finished = true;
        logAnswer(response.status, static_cast<int64_t>(response.body.size()));
        return;
    }

    const int64_t size = static_cast<int64_t>(content->size());
    ByteRange range{0, size - 1};
    response.status = 200;
    if (!entry.range.empty() && !answer.ignoreRange) {
        if (!parseRange(entry.range, size, range)) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            response.set_content("", "text/plain");
            progress->finished = true;
            logAnswer(416, 0);
            return;
        }
        response.status = 206;
        if (!answer.omitContentRange)
            response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" +
                                                     (answer.unknownTotal ? std::string("*") : std::to_string(size)));
    }
    response.set_header("Accept-Ranges", "bytes");
    const int64_t length = range.last - range.first + 1;
    logAnswer(response.status, length);
    if (length <= 0) {
        response.set_content("", "application/octet-stream");
        progress->finished = true;
        return;
    }

    auto stopping = stopping_;
    const int64_t first = range.first;
    response.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [content, first, length, answer, progress, stopping](size_t offset, size_t available, httplib::DataSink& sink) {
            size_t piece = std::min<size_t>(available, answer.slowChunk != 0 ? answer.slowChunk : 256 * 1024);
            // The pause is the scripted behaviour itself (a slow or stalled body); it ends early only
            // when the server stops.
            for (auto waited = std::chrono::milliseconds(0); waited < answer.slowDelay;
                 waited += std::chrono::milliseconds(5)) {
                if (*stopping)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const bool cuts = answer.cutAfter >= 0 && answer.cutAfter < length;
            if (cuts) {
                if (static_cast<int64_t>(offset) >= answer.cutAfter)
                    return false;
                piece = std::min<size_t>(piece, static_cast<size_t>(answer.cutAfter) - offset);
            }
            if (!sink.write(content->data() + first + offset, piece))
                return false;
            progress->sent += static_cast<int64_t>(piece);
            if (cuts && static_cast<int64_t>(offset + piece) >= answer.cutAfter)
                return false;  // the connection is closed in the middle of the body
            if (static_cast<int64_t>(offset + piece) == length)
                progress->finished = true;
            return true;
        });
}
