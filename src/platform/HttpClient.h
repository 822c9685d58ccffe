#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One blocking HTTP(S) exchange over libcurl. A new handle per call; a connection is kept for the
// next call only when the request names an HttpConnections to keep it in. TLS peer and host verification are always on;
// trusted are the system store and, when set, the deployment's caBundle. Proxies come from the standard environment
// variables (http_proxy, https_proxy, no_proxy). Redirects are followed.
//
// Threading: callable from any thread; callbacks run on the calling thread.

// Connections kept open from one exchange to the next, and TLS sessions to resume on new ones, for
// the exchanges that name it. Each exchange takes the set of idle connections that was given back
// last (the connection that served the request before serves the next), or a new one; a set holds
// the connections its exchanges opened, to any host. Exchanges on several threads at once each have
// a set of their own, so no connection is used by two at a time. Thread-safe; outlives every
// exchange that uses it.
class HttpConnections {
public:
    HttpConnections();
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

struct HttpResponseHead {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; the last occurrence wins
    std::string rawHeaders;                      // the final response's header block as received, CR LF line ends
    std::string header(const std::string& lowerName) const;
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers;  // complete header lines without line ends, "Name: value"
    std::string_view body;
    std::string userAgent;   // sent as headerValue(userAgent)
    std::string caBundle;    // extra trusted PEM file; empty for the system store only
    bool httpsOnly = false;  // refuse plain http, also as the target of a redirect

    // Once the final response's status line and headers have arrived. Return false to abort.
    std::function<bool(const HttpResponseHead&)> onHead;
    // For each piece of the body, in order. Return false to abort.
    std::function<bool(const char* data, size_t size)> onBody;
    // Polled at least every 100 ms during the exchange. Return true to abort.
    std::function<bool()> shouldStop;

    long connectTimeoutSeconds = 60;  // a connection attempt fails after this
    long stallSeconds = 30;           // a transfer that receives nothing for this long fails

    // When not 0: at most this many body bytes reach onBody; as soon as more arrive the transfer is
    // aborted (outcome Aborted, bodyLimitReached set), so a server that sends more than was asked
    // for is not read to its end.
    size_t maxBodyBytes = 0;

    // When not 0: at most this many bytes are taken from the connection at a time (1 KiB to
    // 256 KiB), so that a reader that paces itself in onBody takes from the connection often
    // and a server's send time-out never meets a long silence between two reads.
    size_t receiveBufferBytes = 0;

    // When set: a connection kept there is used and this exchange's connection is kept there.
    HttpConnections* connections = nullptr;
};

enum class HttpOutcome {
    Completed,         // the body was read to its end
    Aborted,           // a callback asked to stop (onHead, onBody or shouldStop)
    FailedBeforeHead,  // no response head: resolving, connecting, TLS, sending or waiting failed
    FailedInBody,      // the head had arrived; reading the body failed
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::FailedBeforeHead;
    int errorCode = 0;  // libcurl's CURLcode; 0 when none
    std::string errorText;
    HttpResponseHead head;  // valid when the head arrived
    bool headReceived = false;
    bool bodyLimitReached = false;
    long newConnections = 0;  // connections this exchange opened (0 when it used a kept one)
    bool ok() const { return outcome == HttpOutcome::Completed; }
};

HttpResult httpPerform(const HttpRequest& request);

// Takes one line of a response head as it arrived (its CR LF included) into head: a status line
// ("HTTP/...") starts the head of a new response (after a redirect or an interim 1xx), any other
// line is added to rawHeaders and, when it has a colon, to headers. The status is not read here.
// Pure; exposed for the parser's tests and fuzzing.
void addResponseHeaderLine(HttpResponseHead& head, std::string_view line);

// text as the value of one request header: the control characters, which would end the header
// and start another (CR LF) or cut it short (NUL), left out. For values that come from outside,
// such as the configuration's user agent.
std::string headerValue(std::string_view text);

// The name the downloader prints for a body read that failed with this error code: one of its eight
// "ERROR_..." names, or nullptr when the code stands for none of them.
const char* bodyReadErrorName(int errorCode);

// libcurl's codes that the downloader names, for the log lines of the callers.
namespace HttpError {
int failedInit();
int urlMalformat();
int couldNotResolve();
int couldNotConnect();
int operationTimedOut();
int sslConnectError();
int peerFailedVerification();
int sendError();
int recvError();
int writeError();
int tooManyRedirects();
int unsupportedProtocol();  // also a redirect to a scheme the request refuses
}  // namespace HttpError
