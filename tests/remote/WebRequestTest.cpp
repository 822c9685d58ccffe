/*
 * Checks the HTTP request function and the dated log file that it writes its failures to. Requests
 * go to a local FakePublisher or to a port that refuses connections, and a failure is followed
 * through its reports: the text printed, the dialog handed to the host and the line in the log.
 * The fixture's clock reads the member now, so a test moves time by changing that member, and the
 * expected log names and time stamps follow from it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "launch/LauncherState.h"
#include "platform/Clock.h"
#include "remote/EventReport.h"
#include "remote/RemoteConfig.h"
#include "remote/WebRequest.h"
#include "support/DiagnosticCapture.h"
#include "support/FakeHost.h"
#include "support/FakePublisher.h"
#include "support/RefusingPort.h"
#include "support/Sandbox.h"

namespace {

// libcurl's codes as the dialog and standard output show them.
constexpr int curlCouldNotConnect = 7;
constexpr int curlPartialFile = 18;

// Builds a time from calendar numbers as people write them, while tm counts years from 1900 and
// months from 0: 2024, 5, 17 becomes 124, 4, 17. mktime reads the fields as local time, so the
// expected log texts hold in whatever time zone the tests run.
std::time_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies. With 0, a summer date
    // would come out an hour off in zones that observe it.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Splits at line feeds, and a final line feed adds no empty entry: "a\nb\n" gives two lines. When
// the last line has no line feed, end is npos, the length becomes larger than the rest, and substr
// stops at the end of the text.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string bodyText(const std::vector<char>& data)
{
    return std::string(data.begin(), data.end());
}

// Gives each test a recording host as the main window and a clock under its control. Both are
// reached through global state that refers into this object, which is why the clock is taken out
// again before the object goes away.
class WebRequestTest : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        launcherState.mainWindow = &host;
        setClockForTesting([this] { return now; });
    }
    void TearDown() override
    {
        // The installed clock holds the this pointer of the fixture, so a call after the test
        // would read a destroyed member. An empty function removes it.
        setClockForTesting({});
        Sandbox::TearDown();
    }

    // Sends a GET with neither headers nor body. The parameter host is the address asked and hides
    // the member of the same name, which is the window.
    bool get(const std::wstring& path, std::vector<char>& out, const std::wstring& host = L"127.0.0.1")
    {
        return getResponseFromWeb(host, L"GET", path, L"", nullptr, 0, out);
    }

    // Everything in the log folder: file name -> its lines.
    std::map<std::string, std::vector<std::string>> logFiles() const
    {
        std::map<std::string, std::vector<std::string>> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            const auto name = entry.path().filename().string();
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for the prefix.
            if (name.rfind("log_", 0) == 0)
                files[name] = lines(readFile(entry.path()));
        }
        return files;
    }

    FakeHost host;
    // Month, hour and minute have one digit each, so the expected "05" and "09:03" also pin down
    // the padding with zeros.
    std::time_t now = localTime(2024, 5, 17, 9, 3, 41);
};

}  // namespace

// The HTTP status does not decide the result: 404 and 500 return true with their body, with no
// dialog and no log file. A caller has to recognise an error page by its content, as decryptConfig
// does by refusing it.
TEST_F(WebRequestTest, ErrorPagesAndOneByteBodiesComeBackAsTheyAre)
{
    FakePublisher publisher;
    publisher.useAsDeployment();
    const struct {
        int status;
        std::string body;
    } cases[] = {{404, "<html>not here</html>"}, {500, "boom"}, {200, "Z"}};
    for (const auto& c : cases) {
        publisher.setStatus(c.status);
        publisher.setRawBody(c.body);
        std::vector<char> out;
        EXPECT_TRUE(get(remoteConfigPath, out)) << c.status;
        EXPECT_EQ(bodyText(out), c.body);
    }
    EXPECT_TRUE(host.messages().empty());
    EXPECT_TRUE(logFiles().empty());
}

TEST_F(WebRequestTest, AnEmptyBodyLeavesTheOutputUntouched)
{
    FakePublisher publisher;
    publisher.useAsDeployment();
    publisher.setRawBody("");
    // Old content in the output shows that an empty answer neither clears nor fills it. A true
    // result therefore does not mean that the vector holds a new body, and a caller that reuses
    // one would read the old bytes.
    std::vector<char> out{'k', 'e', 'e', 'p'};
    EXPECT_TRUE(get(remoteConfigPath, out));
    EXPECT_EQ(bodyText(out), "keep");
    EXPECT_EQ(publisher.configRequests(), 1);
}

TEST_F(WebRequestTest, PostSendsBodyHeadersAndTheBrowserUserAgent)
{
    FakePublisher publisher;
    publisher.useAsDeployment();
    const std::string event = R"({"uuid":"","act":"justStart","size":0,"tk":"t0K3n5Am6Le7Xy8Z"})";
    std::vector<char> answer;
    // The header text is passed on as written, including the semicolon at its end, which the
    // server must see again below. The body's length is given separately, so it does not depend on
    // a terminating zero.
    ASSERT_TRUE(getResponseFromWeb(publisher.host(), L"POST", eventPath,
                                   L"Content-Type: application/json; charset=utf-8;", event.data(),
                                   static_cast<int32_t>(event.size()), answer));
    EXPECT_EQ(bodyText(answer), R"({"code":0})");
    // Several headers, separated by CRLF as the caller writes them.
    ASSERT_TRUE(getResponseFromWeb(publisher.host(), L"POST", eventPath, L"X-One: 1\r\nX-Two: two", "{}", 2, answer));

    const auto events = publisher.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].body, event);
    EXPECT_EQ(events[0].header("Content-Type"), "application/json; charset=utf-8;");
    EXPECT_EQ(events[0].header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/81.0.4044.138 Safari/537.36");
    EXPECT_EQ(events[1].body, "{}");
    EXPECT_EQ(events[1].header("X-One"), "1");
    EXPECT_EQ(events[1].header("X-Two"), "two");
}

TEST_F(WebRequestTest, ARefusedConnectionIsLoggedOnceShownOnceAndFails)
{
    RefusingPort port;
    FakePublisher publisher;
    // Only the port changes in the copied deployment, so the refused connection is the one thing
    // that can go wrong.
    Deployment d = publisher.deployment();
    d.apiPort = port.port();
    setDeploymentForTesting(d);

    std::vector<char> out{'x'};
    DiagnosticCapture diagnostics;
    EXPECT_FALSE(get(remoteConfigPath, out));
    const std::string printed = diagnostics.take();

    // The code is printed twice: first bare and without a line break, then inside the sentence
    // that the dialog also shows. The output vector keeps its old content because nothing arrived.
    EXPECT_EQ(printed, "7Error 7 has occurred.\n");
    EXPECT_EQ(bodyText(out), "x");
    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, "log_2024-05-17.txt");
    EXPECT_EQ(files.begin()->second,
              std::vector<std::string>{"2024-05-17 09:03:41\tgetResponseFromWeb: WinHttpReceiveResponse failed"});
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, L"Error " + std::to_wstring(curlCouldNotConnect) + L" has occurred.");
    EXPECT_EQ(messages[0].caption, L"Error");
    EXPECT_EQ(messages[0].question, Host::Question::RequestFailed);
    EXPECT_EQ(messages[0].buttons, Host::Buttons::Ok);
    EXPECT_EQ(messages[0].icon, Host::Icon::Error);

    // Before the window exists there is nobody to own a dialog: the failure is only logged.
    launcherState.mainWindow = nullptr;
    EXPECT_FALSE(get(remoteConfigPath, out));
    EXPECT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(logFiles().begin()->second.size(), 2u);
}

TEST_F(WebRequestTest, ARequestThatCannotBeFormedLogsEveryLaterStage)
{
    FakePublisher publisher;
    publisher.useAsDeployment();
    const std::string connect = "getResponseFromWeb: connect handle failed";
    const std::string request = "getResponseFromWeb: request handle failed";
    const std::string receive = "getResponseFromWeb: WinHttpReceiveResponse failed";
    // The first bad part decides how many lines are logged. A bad host fails at the connect stage
    // and every stage after it is logged as well; a bad path or verb gets through connect and
    // fails from the request stage on. Code 3 is libcurl's for a malformed URL. A slash in the
    // host or a line break in the verb would otherwise change the shape of the request that is
    // sent.
    const struct {
        std::wstring host, verb, path;
        std::vector<std::string> logged;
        std::string printed;
    } cases[] = {
        {L"",
         L"GET",
         remoteConfigPath,
         {connect, request, receive},
         "connect handle failed\nrequest handle failed\n3Error 3 has occurred.\n"},
        {L"127.0.0.1/evil",
         L"GET",
         remoteConfigPath,
         {connect, request, receive},
         "connect handle failed\nrequest handle failed\n3Error 3 has occurred.\n"},
        {L"127.0.0.1", L"GET", L"no-slash", {request, receive}, "request handle failed\n3Error 3 has occurred.\n"},
        {L"127.0.0.1", L"GET", L"/a path", {request, receive}, "request handle failed\n3Error 3 has occurred.\n"},
        {L"127.0.0.1",
         L"GET\r\nX:",
         remoteConfigPath,
         {request, receive},
         "request handle failed\n3Error 3 has occurred.\n"},
    };
    for (const auto& c : cases) {
        // The log is appended to and the clock stands still, so lines of the previous case would
        // mix with this one's.
        std::filesystem::remove("log_2024-05-17.txt");
        std::vector<char> out;
        DiagnosticCapture diagnostics;
        EXPECT_FALSE(getResponseFromWeb(c.host, c.verb, c.path, L"", nullptr, 0, out));
        EXPECT_EQ(diagnostics.take(), c.printed);
        std::vector<std::string> expected;
        for (const auto& message : c.logged)
            expected.push_back("2024-05-17 09:03:41\t" + message);
        EXPECT_EQ(logFiles()["log_2024-05-17.txt"], expected);
    }
    // One dialog per case, although two or three lines are logged, and no request reached the
    // publisher.
    EXPECT_EQ(host.messages().size(), std::size(cases));
    EXPECT_EQ(publisher.configRequests(), 0);
}

TEST_F(WebRequestTest, ABodyCutShortFailsButHandsOutWhatArrived)
{
    // The callback adds a route of its own to the publisher's server. It announces 1000 bytes and
    // delivers 100, so the client knows how much is missing.
    FakePublisher publisher([](httplib::Server& server) {
        server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write(std::string(100, 'p').data(), 100);
                return false;  // drop the connection 900 bytes short
            });
        });
    });
    publisher.useAsDeployment();

    std::vector<char> out;
    DiagnosticCapture diagnostics;
    EXPECT_FALSE(get(L"/cut", out));
    // A failure while the body is being read names that stage in the printed text, unlike a
    // refused connection, which prints the bare code. The 100 bytes stay in the output, so only
    // the return value tells a caller that the body is incomplete.
    EXPECT_EQ(diagnostics.take(), "Error 18 in WinHttpQueryDataAvailable.\nError 18 has occurred.\n");
    EXPECT_EQ(bodyText(out), std::string(100, 'p'));
    EXPECT_EQ(logFiles()["log_2024-05-17.txt"],
              std::vector<std::string>{"2024-05-17 09:03:41\tgetResponseFromWeb: WinHttpQueryDataAvailable failed"});
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, L"Error " + std::to_wstring(curlPartialFile) + L" has occurred.");
}

TEST_F(WebRequestTest, FailuresAroundMidnightLandInTheFilesOfTheirOwnDates)
{
    RefusingPort port;
    FakePublisher publisher;
    Deployment d = publisher.deployment();
    d.apiPort = port.port();
    setDeploymentForTesting(d);

    std::vector<char> out;
    now = localTime(2024, 5, 17, 23, 59, 59);
    EXPECT_FALSE(get(remoteConfigPath, out));
    // One second after 23:59:59 is 00:00:00 on the 18th. The file name and the time stamp must
    // both come from the time of the failure, or the second line would land in the first day's
    // file.
    now += 1;
    EXPECT_FALSE(get(remoteConfigPath, out));

    const auto files = logFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("log_2024-05-17.txt"),
              std::vector<std::string>{"2024-05-17 23:59:59\tgetResponseFromWeb: WinHttpReceiveResponse failed"});
    EXPECT_EQ(files.at("log_2024-05-18.txt"),
              std::vector<std::string>{"2024-05-18 00:00:00\tgetResponseFromWeb: WinHttpReceiveResponse failed"});
}

TEST_F(WebRequestTest, LogLinesAppendAndAreLostQuietlyWhenTheFileCannotBeOpened)
{
    EXPECT_EQ(getTimeText("now"), "2024-05-17 09:03:41");
    EXPECT_EQ(getTimeText("date"), "2024-05-17");
    // An unknown kind of time text gives an empty string and no error.
    EXPECT_EQ(getTimeText("other"), "");

    writeLog("first");
    now += 60;
    writeLog("second");
    EXPECT_EQ(readFile("log_2024-05-17.txt"), "2024-05-17 09:03:41\tfirst\n2024-05-17 09:04:41\tsecond\n");

    // Something that cannot be opened for appending stands where the next day's file would be.
    std::filesystem::create_directory("log_2024-05-18.txt");
    // A whole day after 09:04:41 on the 17th, so the log for the 18th is wanted, and a directory
    // of that name is in its place. writeLog has to return normally, since a failure to log must
    // not disturb the caller.
    now += 24 * 3600;
    writeLog("lost");
    EXPECT_TRUE(std::filesystem::is_empty("log_2024-05-18.txt"));
}
