/*
 * Performs one HTTP request at a time on the calling thread with libcurl. httpPerform configures
 * an easy handle, drives it through a multi handle and looks for a stop request between rounds;
 * curl's callbacks collect headers in an Exchange, deliver the head before the first body byte and
 * then pass the body on. When the request names an HttpConnections, its multi handle is borrowed
 * from there and returned afterwards, so open connections outlive the call. TLS sessions and
 * resolved names are shared between such calls under their own locks.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace {

// Given to curl as a folder of certificates; a request's own bundle is set beside it, not in its
// place.
constexpr const char* systemCaPath = "/etc/ssl/certs";

void globalInit()
{
    static std::once_flag once;
    // Several threads may make the first request at once; call_once lets one initialise curl while
    // the others wait.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, on httpPerform's stack. curl's callbacks hold a pointer to it, so it
// must outlive the transfer. aborted records that this side ended the transfer, which the curl
// code alone does not show.
struct Exchange {
    const HttpRequest& request;
    HttpResponseHead head;
    bool headDelivered = false;
    bool aborted = false;
    bool bodyLimitReached = false;
    size_t bodyBytes = 0;
    CURL* easy = nullptr;
};

std::string lower(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for the negative values that plain
    // char can give.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        ++b;
    // The end also loses CR and LF, because curl passes header lines with their line ending: "
    // 42\r\n" becomes "42".
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n'))
        --e;
    return std::string(text.substr(b, e - b));
}

// Delivers the head once the first body byte (or the end of the transfer) shows that the final
// response's headers are complete.
bool deliverHead(Exchange& ex)
{
    if (ex.headDelivered)
        return true;
    // Set before onHead is called, so the head is offered once, whatever the answer.
    ex.headDelivered = true;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &ex.head.status);
    if (ex.request.onHead && !ex.request.onHead(ex.head)) {
        ex.aborted = true;
        return false;
    }
    return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    // data has no terminating zero, hence the explicit length. Returning a count other than n
    // would make curl fail the transfer.
    addResponseHeaderLine(ex.head, std::string_view(data, n));
    return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (!deliverHead(ex))
        return CURL_WRITEFUNC_ERROR;
    size_t deliver = n;
    const size_t limit = ex.request.maxBodyBytes;
    // Subtracting avoids an overflow, as bodyBytes never exceeds a non-zero limit. With a limit of
    // 100 and 90 bytes taken, a piece of 30 delivers 10 and sets the flag; a piece of exactly 10
    // does not set it.
    if (limit != 0 && n > limit - ex.bodyBytes) {
        deliver = limit - ex.bodyBytes;
        ex.bodyLimitReached = true;
    }
    ex.bodyBytes += deliver;
    if (ex.request.onBody && deliver > 0 && !ex.request.onBody(data, deliver)) {
        ex.aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Checked after onBody, so the bytes up to the limit have been handed over before the transfer
    // is ended.
    if (ex.bodyLimitReached) {
        ex.aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Idle connection sets kept at most: more than the connections one transfer uses at a time.
constexpr size_t maxIdleSets = 20;

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user);
void unlockShared(CURL*, curl_lock_data data, void* user);

}  // namespace

// Lends out multi handles, each with its own cache of open connections. A handle must not be used
// by two threads at once, so it leaves idle while an exchange has it.
struct HttpConnections::State {
    std::mutex lock;
    std::vector<CURLM*> idle;  // the set given back last at the end
    CURLSH* share = nullptr;   // TLS sessions and resolved names, shared by every exchange
    // One mutex for each kind of shared data, indexed by curl's own lock number, so name lookups
    // do not wait for TLS sessions.
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];

    CURLM* take()
    {
        {
            std::lock_guard guard(lock);
            if (!idle.empty()) {
                // The set used last is taken first, as its connections are the least likely to
                // have been closed by the server.
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }
    void giveBack(CURLM* multi)
    {
        {
            std::lock_guard guard(lock);
            if (idle.size() < maxIdleSets) {
                idle.push_back(multi);
                return;
            }
        }
        // With 20 sets idle already, a further one is closed with its connections. This happens
        // outside the lock so that other threads do not wait for it.
        curl_multi_cleanup(multi);
    }
};

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    // The access kind is ignored: shared readers take the mutex exclusively too.
    static_cast<HttpConnections::State*>(user)->shareLocks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user)
{
    static_cast<HttpConnections::State*>(user)->shareLocks[data].unlock();
}

}  // namespace

HttpConnections::HttpConnections() : state_(std::make_unique<State>())
{
    globalInit();
    state_->share = curl_share_init();
    // Without a share object the instance still works; httpPerform then just reuses connections.
    if (state_->share) {
        curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, lockShared);
        curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
        // The callbacks get the State itself, whose heap address stays the same for the life of
        // this object.
        curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
}

HttpConnections::~HttpConnections()
{
    // Connections are closed before the share they may refer to. A set still on loan is not in
    // this list, so every exchange using this object must have ended before.
    for (CURLM* multi : state_->idle)
        curl_multi_cleanup(multi);
    if (state_->share)
        curl_share_cleanup(state_->share);
}

std::string headerValue(std::string_view text)
{
    std::string value(text);
    // Removing CR and LF keeps a value on its own header line: "a\r\nb" becomes "ab". Tabs go as
    // well, while bytes from 0x80 up stay thanks to the unsigned cast.
    std::erase_if(value, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    return value;
}

void addResponseHeaderLine(HttpResponseHead& head, std::string_view line)
{
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or an interim 1xx): forget the previous one's headers.
        head.headers.clear();
        head.rawHeaders.assign(line);
        return;
    }
    head.rawHeaders.append(line);
    // Only the first colon splits, so a value that contains colons stays whole. A repeated header
    // keeps its last value in the map, while rawHeaders keeps every line.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        head.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
}

std::string HttpResponseHead::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    // A missing header and an empty one look the same to the caller. The map's keys are lower
    // case, so lowerName must be too.
    return it == headers.end() ? std::string() : it->second;
}

HttpResult httpPerform(const HttpRequest& request)
{
    globalInit();
    HttpResult result;
    if (request.shouldStop && request.shouldStop()) {
        // A stop or pause that came before the request went out: it is not sent at all.
        result.outcome = HttpOutcome::Aborted;
        result.errorCode = CURLE_ABORTED_BY_CALLBACK;
        result.errorText = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
        return result;
    }
    Exchange ex{request, {}, false, false, false, 0, nullptr};
    HttpConnections::State* kept = request.connections ? &request.connections->state() : nullptr;
    CURL* easy = curl_easy_init();
    CURLM* multi = kept ? kept->take() : curl_multi_init();
    // One handle may exist without the other, so each is released on its own.
    if (!easy || !multi) {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        result.errorCode = CURLE_FAILED_INIT;
        result.errorText = curl_easy_strerror(CURLE_FAILED_INIT);
        return result;
    }
    ex.easy = easy;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (kept && kept->share)
        curl_easy_setopt(easy, CURLOPT_SHARE, kept->share);
    // The same list applies to redirects, so an httpsOnly request cannot be led to plain http.
    const char* protocols = request.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAPATH, systemCaPath);
    if (!request.caBundle.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, request.caBundle.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    // Fewer than 1 byte per second for stallSeconds ends the transfer as timed out. There is no
    // limit on the total time, so a long download may go on as long as data arrives.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, request.stallSeconds);
    // A capped body is read in small pieces, so that little more than the cap is taken in.
    long bufferSize = request.maxBodyBytes != 0 && request.maxBodyBytes < 16 * 1024 ? 16L * 1024L : 256L * 1024L;
    // An explicit size replaces the choice above but is held between 1 KiB and 256 KiB: 100
    // becomes 1024.
    if (request.receiveBufferBytes != 0)
        bufferSize = static_cast<long>(std::clamp<size_t>(request.receiveBufferBytes, 1024, 256 * 1024));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bufferSize);
    const std::string userAgent = headerValue(request.userAgent);
    if (!userAgent.empty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl does not copy this body, so request.body must stay unchanged until the transfer
        // ends. The explicit size below lets it contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* headerList = nullptr;
    for (const auto& h : request.headers)
        headerList = curl_slist_append(headerList, h.c_str());
    // The empty value removes the Expect header that curl may add to a POST, which would hold the
    // body back until the server answers or a short wait ends.
    if (request.method == "POST")
        headerList = curl_slist_append(headerList, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    bool done = false;
    // Each round moves what data it can, collects a finished result, and only then asks for a
    // stop, so a transfer that ended in this round keeps its own result.
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (request.shouldStop && request.shouldStop()) {
            ex.aborted = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Sleeps until a socket is ready or 100 ms have passed, which bounds how long a stop
        // request goes unnoticed on a quiet connection.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The return value is not needed: a refusal sets ex.aborted, so the outcome becomes Aborted
    // although the code remains CURLE_OK.
    if (code == CURLE_OK && !ex.headDelivered)
        deliverHead(ex);  // an empty body: the head is complete now
    ex.head.status = status;
    result.head = ex.head;
    // The status is 0 until a response has arrived. A transfer that fails between head and body
    // thus reports the head here without onHead having been called.
    result.headReceived = status != 0;
    result.bodyLimitReached = ex.bodyLimitReached;
    result.errorCode = code;
    // Stays 0 when a kept connection was reused.
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &result.newConnections);
    if (code != CURLE_OK)
        result.errorText = curl_easy_strerror(code);

    // Tested first, because a refused or capped body reaches curl as a write error and would
    // otherwise be reported as a failure in the body. bodyLimitReached tells the two apart.
    if (ex.aborted)
        result.outcome = HttpOutcome::Aborted;
    else if (code == CURLE_OK)
        result.outcome = HttpOutcome::Completed;
    else
        result.outcome = result.headReceived ? HttpOutcome::FailedInBody : HttpOutcome::FailedBeforeHead;

    // The easy handle must leave the set before it is destroyed and before another thread can take
    // the set. The header list is freed last, since curl only refers to it.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    if (kept)
        kept->giveBack(multi);
    else
        curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
    return result;
}

const char* bodyReadErrorName(int errorCode)
{
    switch (static_cast<CURLcode>(errorCode)) {
    case CURLE_OUT_OF_MEMORY:
        return "ERROR_NOT_ENOUGH_MEMORY";
    case CURLE_OPERATION_TIMEDOUT:
        return "ERROR_WINHTTP_TIMEOUT";
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return "ERROR_WINHTTP_INTERNAL_ERROR";
    case CURLE_ABORTED_BY_CALLBACK:
        return "ERROR_WINHTTP_OPERATION_CANCELLED";
    case CURLE_UNKNOWN_OPTION:
        return "ERROR_WINHTTP_INCORRECT_HANDLE_TYPE";
    case CURLE_RECURSIVE_API_CALL:
        return "ERROR_WINHTTP_INCORRECT_HANDLE_STATE";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "ERROR_WINHTTP_CONNECTION_ERROR";
    case CURLE_FILESIZE_EXCEEDED:
        return "ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW";
    default:
        // Codes without a counterpart give null, so the caller needs a text of its own for them.
        return nullptr;
    }
}

namespace HttpError {
int failedInit()
{
    return CURLE_FAILED_INIT;
}
int urlMalformat()
{
    return CURLE_URL_MALFORMAT;
}
int couldNotResolve()
{
    return CURLE_COULDNT_RESOLVE_HOST;
}
int couldNotConnect()
{
    return CURLE_COULDNT_CONNECT;
}
// Covers both the connect timeout and a stalled transfer.
int operationTimedOut()
{
    return CURLE_OPERATION_TIMEDOUT;
}
int sslConnectError()
{
    return CURLE_SSL_CONNECT_ERROR;
}
// The result when the server's certificate or its host name does not pass the checks set in
// httpPerform.
int peerFailedVerification()
{
    return CURLE_PEER_FAILED_VERIFICATION;
}
int sendError()
{
    return CURLE_SEND_ERROR;
}
int recvError()
{
    return CURLE_RECV_ERROR;
}
// Also the code left behind when a callback refuses data or the body limit is reached; the outcome
// is then Aborted.
int writeError()
{
    return CURLE_WRITE_ERROR;
}
// Given once a request would follow more than the 10 redirects allowed.
int tooManyRedirects()
{
    return CURLE_TOO_MANY_REDIRECTS;
}
int unsupportedProtocol()
{
    return CURLE_UNSUPPORTED_PROTOCOL;
}
}  // namespace HttpError
