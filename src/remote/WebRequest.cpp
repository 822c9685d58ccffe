#include "remote/WebRequest.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Utils.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Clock.h"
#include "platform/Host.h"
#include "platform/HttpClient.h"

namespace {

// Where a request failed, in the order of the exchange. A failure at one stage also writes the
// lines of every later stage up to the wait for the response head, so that the log shows the
// whole chain the request could not complete.
enum class Stage {
    Session,     // the HTTP client could not be set up at all
    Connection,  // the host cannot form a URL
    Request,     // the verb or path cannot form a request
    Exchange,    // sending, or waiting for the response head
    Body,        // the head arrived, the body did not arrive whole
    None,
};

// A host name that would change the URL's meaning (another user, path, query or fragment) or
// that is empty names no server.
bool usableHost(const std::string& host)
{
    if (host.empty())
        return false;
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
            return false;
    }
    return true;
}

bool usableVerb(const std::string& verb)
{
    if (verb.empty())
        return false;
    for (unsigned char c : verb) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// Extra header text as the callers pass it: one header, or several separated by CRLF.
std::vector<std::string> headerLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

bool getResponseFromWeb(const std::wstring& host, const std::wstring& verb, const std::wstring& path,
                        const std::wstring& headers, const char* body, int32_t bodyLength, std::vector<char>& outData)
{
    int code = 0;
    if (requestFromApi(host, verb, path, headers, body, bodyLength, outData, &code))
        return true;
    showRequestFailure(code);
    return false;
}

void showRequestFailure(int errorCode)
{
    if (Host* const owner = launcherState.mainWindow)
        owner->showMessage(Host::Question::RequestFailed, L"Error " + wideIntegerText(errorCode) + L" has occurred.",
                           L"Error", Host::Buttons::Ok, Host::Icon::Error);
}

bool requestFromApi(const std::wstring& host, const std::wstring& verb, const std::wstring& path,
                    const std::wstring& headers, const char* body, int32_t bodyLength, std::vector<char>& outData,
                    int* errorCode)
{
    const Deployment& settings = deployment();

    const std::string hostText = wideToUtf8(host);
    const std::string verbText = wideToUtf8(verb);
    const std::string pathText = wideToUtf8(path);

    Stage stage = Stage::None;
    int code = 0;
    std::vector<char> buffer;
    if (!usableHost(hostText)) {
        stage = Stage::Connection;
        code = HttpError::urlMalformat();
    } else if (!usableVerb(verbText) || pathText.empty() || pathText.front() != '/') {
        stage = Stage::Request;
        code = HttpError::urlMalformat();
    } else {
        HttpRequest request;
        request.url = "https://" + hostText + ":" + std::to_string(settings.apiPort) + pathText;
        request.method = verbText;
        request.headers = headerLines(wideToUtf8(headers));
        if (body && bodyLength > 0)
            request.body = std::string_view(body, static_cast<size_t>(bodyLength));
        request.userAgent = wideToUtf8(defaultUserAgent);
        request.caBundle = settings.caBundle;
        request.httpsOnly = true;
        request.onBody = [&buffer](const char* data, size_t size) {
            buffer.insert(buffer.end(), data, data + size);
            return true;
        };
        const HttpResult result = httpPerform(request);
        code = result.errorCode;
        if (result.ok())
            stage = Stage::None;
        else if (code == HttpError::failedInit())
            stage = Stage::Session;
        else if (code == HttpError::urlMalformat())
            stage = Stage::Request;
        else if (result.outcome == HttpOutcome::FailedInBody)
            stage = Stage::Body;
        else
            stage = Stage::Exchange;
    }

    if (stage == Stage::Session) {
        writeLog("getResponseFromWeb: session handle failed");
        diagnostic("session handle failed\n");
    }
    if (stage <= Stage::Connection) {
        writeLog("getResponseFromWeb: connect handle failed");
        diagnostic("connect handle failed\n");
    }
    if (stage <= Stage::Request) {
        writeLog("getResponseFromWeb: request handle failed");
        diagnostic("request handle failed\n");
    }
    if (stage <= Stage::Exchange) {
        diagnostic("%s", integerText(code).c_str());
        writeLog("getResponseFromWeb: WinHttpReceiveResponse failed");
    }
    if (stage == Stage::Body) {
        diagnostic("Error %s in WinHttpQueryDataAvailable.\n", integerText(static_cast<unsigned>(code)).c_str());
        writeLog("getResponseFromWeb: WinHttpQueryDataAvailable failed");
    }
    if (stage != Stage::None) {
        diagnostic("Error %s has occurred.\n", integerText(code).c_str());
        flushDiagnostics();
    }
    if (errorCode)
        *errorCode = stage == Stage::None ? 0 : code;

    if (!buffer.empty())
        outData = std::move(buffer);
    return stage == Stage::None;
}

void writeLog(const std::string& message)
{
    const std::string name = "./log_" + getTimeText("date") + ".txt";
    const std::string line = getTimeText("now") + "\t" + message + "\n";
    // One write per line, in append mode, so that lines of two threads never interleave.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string getTimeText(const std::string& kind)
{
    const char* pattern = kind == "now" ? "%Y-%m-%d %X" : kind == "date" ? "%Y-%m-%d" : nullptr;
    if (!pattern)
        return {};
    const std::time_t now = currentTime();
    std::tm local{};
    if (!::localtime_r(&now, &local))
        return {};
    // Always the "C" locale's forms (%X is HH:MM:SS there), whatever locale a front-end has set
    // for the process.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char text[80];
    const size_t length = ::strftime_l(text, sizeof text, pattern, &local, cLocale);
    return std::string(text, length);
}
