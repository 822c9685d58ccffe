#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/Utils.h"
#include "download/RangeWindow.h"
#include "download/RangedDownloader.h"
#include "download/ResumeValidator.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Files.h"
#include "support/DiagnosticCapture.h"
#include "support/FakeHost.h"
#include "support/FileServer.h"
#include "support/Sandbox.h"
#include "support/Wait.h"

namespace {

using Answer = FileServer::Answer;
using namespace std::chrono_literals;

const std::wstring quotaText = L"您今日嘗試下載次數太多,請稍後再下載";
const std::wstring dashesText = L"目前進度: 0.00 M / 0.00 M [下載速度: 0.00 mb/s]\n剩餘時間: --小時--分--秒";

class RangedDownloaderTest : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        setDownloadTimeouts({5, 2});
        Deployment d;
        d.caBundle = TestCa::instance().caPath;
        setDeploymentForTesting(d);
    }
    void TearDown() override
    {
        setDownloadTimeouts({});
        setDeploymentForTesting(Deployment{});
        Sandbox::TearDown();
    }

    int fetch(const std::string& url, const std::string& name = "pack.zip", FileWatermark* written = nullptr)
    {
        launcherState.downloadStartTime = std::time(nullptr);
        return downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                  launcherState.progressPercent, &host, utf8ToWide(url), utf8ToWide(name),
                                  dir().wstring(), L"", nullptr, written);
    }
    std::wstring detail()
    {
        std::wstring status, text;
        copyTexts(status, text);
        return text;
    }
    std::string local(const std::string& name = "pack.zip") { return readFile(dir() / name); }
    uint64_t receivedBytes(const std::string& name = "pack.zip") const
    {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir() / name, ec);
        return ec ? 0 : size;
    }

    FakeHost host;
};

TEST_F(RangedDownloaderTest, AFreshFileIsProbedThenFetchedWholeWithoutRange)
{
    FileServer server;
    const std::string content = makeContent(3'000'000);
    server.addFile("/a/pack.zip", content);
    server.start();

    EXPECT_NE(fetch(server.url("/a/pack.zip")), 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(local() == content);
    EXPECT_FALSE(launcherState.currentDownloadFile.isOpen());

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].range, "bytes=0-1500");
    EXPECT_LE(log[0].bytesSent, 1501);
    EXPECT_EQ(log[1].range, "");
    EXPECT_EQ(log[1].remotePort, log[0].remotePort) << "the probe's connection carries the body";
    for (const auto& request : log) {
        EXPECT_EQ(request.headers.find("User-Agent")->second, wideToUtf8(defaultUserAgent));
        EXPECT_EQ(request.headers.find("Cache-Control")->second, "no-cache");
    }
}

// One file's connection serves the next file's probe and body, over TLS too.
TEST_F(RangedDownloaderTest, TheConnectionIsKeptFromOneFileToTheNext)
{
    FileServer server(TestServer::Scheme::Https);
    server.addFile("/a.zip", makeContent(200'000, 1));
    server.addFile("/b.zip", makeContent(300'000, 2));
    server.start();

    EXPECT_NE(fetch(server.url("/a.zip"), "a.zip"), 0);
    EXPECT_NE(fetch(server.url("/b.zip"), "b.zip"), 0);
    EXPECT_TRUE(local("b.zip") == makeContent(300'000, 2));
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& request : log)
        EXPECT_EQ(request.remotePort, log[0].remotePort) << request.path << " " << request.range;
}

TEST_F(RangedDownloaderTest, APartialFileIsResumedWithTheTailRange)
{
    FileServer server;
    const std::string content = makeContent(10'000'000);
    server.addFile("/pack.zip", content);
    server.start();
    writeFile(dir() / "pack.zip", content.substr(0, 5'000'000));

    EXPECT_NE(fetch(server.url("/pack.zip")), 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(local() == content);
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].range, "bytes=5000000-10000000");  // the upper bound is the total itself
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].bodyBytes, 5'000'000);
    // Neither the partial file nor the server names a version: nothing to pin, as before.
    for (const auto& request : log)
        EXPECT_EQ(request.headers.count("If-Range"), 0u);
    EXPECT_FALSE(std::filesystem::exists(resumeValidatorPath((dir() / "pack.zip").string())));
}

// The file is replaced on the server between two attempts (same size, other size): the second
// attempt names the version on disk (If-Range: the strong tag, else the date; a weak tag is never
// sent), is answered with the whole new file, or notices the other version itself when the server
// ignores If-Range, and starts over. Never a byte of the old version is continued with the new one.
// Over one connection and over the parallel window, whose chunks name the version too.
TEST_F(RangedDownloaderTest, AFileReplacedBetweenAttemptsStartsOverAndIsNeverSpliced)
{
    using Validators = FileServer::Validators;
    const std::string may = "Fri, 01 May 2026 10:00:00 GMT", june = "Mon, 01 Jun 2026 10:00:00 GMT";
    struct Case {
        const char* what;
        Validators before, after;
        std::string pinned;  // the If-Range the second attempt sends
        int connections = 1;
    } cases[] = {
        {"strong tag", {"\"v1\"", may}, {"\"v2\"", june}, "\"v1\""},
        {"weak tag: the date", {"W/\"v1\"", may}, {"W/\"v2\"", june}, may},
        {"date only", {"", may}, {"", june}, may},
        {"If-Range ignored", {"\"v1\"", may, false}, {"\"v2\"", june, false}, "\"v1\""},
        {"strong tag, in chunks", {"\"v1\"", may}, {"\"v2\"", june}, "\"v1\"", 4},
        {"If-Range ignored, in chunks", {"\"v1\"", may, false}, {"\"v2\"", june, false}, "\"v1\"", 4},
    };
    const std::string partialPath = (dir() / "pack.zip").string();
    for (const auto& c : cases) {
        for (const size_t newSize : {size_t(3'000'000), size_t(3'500'000)}) {
            SCOPED_TRACE(std::string(c.what) + ", new size " + std::to_string(newSize));
            setDownloadConnections({1});
            FileServer server;
            const std::string before = makeContent(3'000'000, 1), after = makeContent(newSize, 2);
            server.addFile("/pack.zip", before);
            server.setValidators("/pack.zip", c.before);
            server.script("/pack.zip", {Answer{}, Answer{.cutAfter = 1'000'000}});
            server.start();
            std::filesystem::remove(partialPath);

            {
                DiagnosticCapture brokenBody;
                EXPECT_EQ(fetch(server.url("/pack.zip")), 0);
            }
            ASSERT_EQ(local().size(), 1'000'000u);
            EXPECT_EQ(readResumeValidator(partialPath), c.pinned) << "kept beside the partial file";

            server.addFile("/pack.zip", after);
            server.setValidators("/pack.zip", c.after);
            setDownloadConnections({c.connections, false, 64 << 10});
            const size_t firstAttempt = server.requests().size();
            DiagnosticCapture diagnostics;
            EXPECT_NE(fetch(server.url("/pack.zip")), 0);
            EXPECT_EQ(launcherState.progressPercent, 100);
            EXPECT_TRUE(local() == after) << "spliced or short: " << local().size() << " bytes";
            EXPECT_NE(diagnostics.take().find("pack.zip changed on the server"), std::string::npos);
            EXPECT_FALSE(std::filesystem::exists(resumeValidatorPath(partialPath))) << "a whole file keeps none";

            const auto log = server.requests();
            ASSERT_GT(log.size(), firstAttempt);
            ASSERT_EQ(log[firstAttempt].headers.count("If-Range"), 1u);
            EXPECT_EQ(log[firstAttempt].headers.find("If-Range")->second, c.pinned) << "the probe";
            // Every later range names the version it continues: the new one.
            const std::string now =
                c.after.etag.rfind("W/", 0) == 0 || c.after.etag.empty() ? c.after.lastModified : c.after.etag;
            for (size_t i = firstAttempt + 1; i < log.size(); ++i) {
                if (log[i].range.empty())
                    continue;
                ASSERT_EQ(log[i].headers.count("If-Range"), 1u) << log[i].range;
                EXPECT_EQ(log[i].headers.find("If-Range")->second, now) << log[i].range;
            }
        }
    }
    setDownloadConnections({});
}

// The file is replaced on the server while the probe's answer is on its way: every chunk of the
// parallel window names the probed version, is refused (the whole new file, or a range of it when
// the server ignores If-Range), and the transfer goes on with the new file from its first byte; a
// new file of another size ends the call and the next one fetches it. Never a mix of the two.
TEST_F(RangedDownloaderTest, AFileReplacedDuringAParallelTransferIsNeverMixed)
{
    using Validators = FileServer::Validators;
    const std::string partialPath = (dir() / "pack.zip").string();
    for (const bool honoured : {true, false}) {
        for (const size_t newSize : {size_t(3'000'000), size_t(2'500'000)}) {
            SCOPED_TRACE(std::string(honoured ? "If-Range honoured" : "If-Range ignored") + ", new size " +
                         std::to_string(newSize));
            setDownloadConnections({4, false, 64 << 10});
            FileServer server;
            const std::string before = makeContent(3'000'000, 1), after = makeContent(newSize, 2);
            server.addFile("/pack.zip", before);
            server.setValidators("/pack.zip", Validators{"\"v1\"", "", honoured});
            server.script("/pack.zip", {Answer{.headDelay = 300ms}});
            server.start();
            std::filesystem::remove(partialPath);

            int result = 0;
            std::thread transfer([&] { result = fetch(server.url("/pack.zip")); });
            EXPECT_TRUE(waitFor([&] { return !server.requests().empty(); }, 10s));
            server.addFile("/pack.zip", after);
            server.setValidators("/pack.zip", Validators{"\"v2\"", "", honoured});
            transfer.join();
            if (newSize != before.size()) {
                EXPECT_EQ(result, 0) << "an answer of another size is never taken for the file";
                EXPECT_LE(local().size(), newSize);
                EXPECT_TRUE(after.compare(0, local().size(), local()) == 0);
                result = fetch(server.url("/pack.zip"));
            }
            EXPECT_NE(result, 0);
            EXPECT_TRUE(local() == after) << local().size() << " bytes";
            bool chunkAsked = false;
            for (const auto& request : server.requests()) {
                if (request.range.empty() || request.range == "bytes=0-1500")
                    continue;
                chunkAsked = true;
                ASSERT_EQ(request.headers.count("If-Range"), 1u) << request.range;
            }
            EXPECT_TRUE(chunkAsked) << "the window asked for no chunk";
        }
    }
    setDownloadConnections({});
}

// A local file as long as the total, or longer: no body is requested.
TEST_F(RangedDownloaderTest, ALocalFileAtOrPastTheTotalRequestsNoBody)
{
    FileServer server;
    const std::string content = makeContent(10'000'000);
    server.addFile("/pack.zip", content);
    server.start();

    struct Case {
        size_t localSize;
        int progressAfter;
    } cases[] = {{10'000'000, 100}, {10'000'007, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localSize);
        const std::string before = makeContent(c.localSize, 9);
        writeFile(dir() / "pack.zip", before);
        launcherState.progressPercent = 7;
        const size_t requestsBefore = server.requests().size();

        EXPECT_NE(fetch(server.url("/pack.zip")), 0);
        EXPECT_EQ(launcherState.progressPercent, c.progressAfter);
        EXPECT_EQ(server.requests().size(), requestsBefore + 1) << "the probe only";
        EXPECT_TRUE(local() == before);
        EXPECT_EQ(detail(), L"目前進度: 9.54 M / 9.54 M");
    }
}

// 403 after ten tries, on the probe or on the body request: the quota message, a stop, result 0,
// and the partial file is kept.
TEST_F(RangedDownloaderTest, TheQuotaAnswerStopsEverythingAndKeepsThePartialFile)
{
    struct Case {
        const char* what;
        std::vector<Answer> script;
        size_t requests;
    } cases[] = {
        {"probe", {}, 10},
        {"body", {Answer{}}, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        launcherState.stopRequested = false;
        FakeHost fresh;
        FileServer server;
        const std::string content = makeContent(100'000);
        server.addFile("/pack.zip", content);
        server.script("/pack.zip", c.script, Answer{.status = 403});
        server.start();
        writeFile(dir() / "pack.zip", content.substr(0, 1000));

        launcherState.downloadStartTime = std::time(nullptr);
        EXPECT_EQ(downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                     launcherState.progressPercent, &fresh, utf8ToWide(server.url("/pack.zip")),
                                     L"pack.zip", dir().wstring(), L""),
                  0);
        EXPECT_TRUE(launcherState.stopRequested);
        ASSERT_EQ(fresh.messages().size(), 1u);
        EXPECT_EQ(fresh.messages()[0].text, quotaText);
        EXPECT_EQ(fresh.messages()[0].caption, L"ERROR");
        EXPECT_EQ(fresh.messages()[0].question, Host::Question::TooManyAttempts);
        EXPECT_EQ(fresh.messages()[0].buttons, Host::Buttons::Ok);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_TRUE(local() == content.substr(0, 1000));
        EXPECT_FALSE(launcherState.currentDownloadFile.isOpen());
    }
}

// Other refusals are tried ten times and end quietly with 0.
TEST_F(RangedDownloaderTest, OtherErrorStatusesAreTriedTenTimesThenFailQuietly)
{
    for (int status : {404, 500}) {
        SCOPED_TRACE(status);
        FileServer server;
        server.addFile("/pack.zip", makeContent(1000));
        server.script("/pack.zip", {}, Answer{.status = status});
        server.start();

        EXPECT_EQ(fetch(server.url("/pack.zip")), 0);
        EXPECT_EQ(server.requests().size(), 10u);
        EXPECT_TRUE(host.messages().empty());
        EXPECT_FALSE(launcherState.stopRequested);
    }
}

TEST_F(RangedDownloaderTest, ABrokenBodyKeepsWhatArrivedAndTheNextCallResumes)
{
    FileServer server;
    const std::string content = makeContent(6'000'000);
    server.addFile("/pack.zip", content);
    server.script("/pack.zip", {Answer{}, Answer{.cutAfter = 2'500'000}});
    server.start();

    DiagnosticCapture diagnostics;
    EXPECT_EQ(fetch(server.url("/pack.zip")), 0);
    EXPECT_EQ(diagnostics.take(), "ERROR_WINHTTP_CONNECTION_ERROR");
    EXPECT_LT(launcherState.progressPercent, 100);
    const std::string partial = local();
    EXPECT_EQ(partial.size(), 2'500'000u) << "every received byte is on disk, the file holds nothing else";
    EXPECT_TRUE(partial == content.substr(0, partial.size()));

    EXPECT_NE(fetch(server.url("/pack.zip")), 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(local() == content);
    EXPECT_EQ(server.requests().back().range, "bytes=2500000-6000000");
}

// A server that ignores ranges answers 200 with the whole file: its length is the total, and a
// partial file (here one that does not even match) is started over rather than appended to.
TEST_F(RangedDownloaderTest, AServerIgnoringRangesGivesTheWholeFileOnce)
{
    for (size_t partialSize : {size_t(0), size_t(1'234'567)}) {
        SCOPED_TRACE(partialSize);
        FileServer server;
        const std::string content = makeContent(4'000'000);
        server.addFile("/pack.zip", content);
        server.script("/pack.zip", {}, Answer{.ignoreRange = true});
        server.start();
        std::filesystem::remove(dir() / "pack.zip");
        if (partialSize != 0)
            writeFile(dir() / "pack.zip", makeContent(partialSize, 5));

        // The mark a reader follows counts the bytes of the file as it is, not those of the one cut.
        FileWatermark written;
        EXPECT_NE(fetch(server.url("/pack.zip"), "pack.zip", &written), 0);
        EXPECT_EQ(launcherState.progressPercent, 100);
        EXPECT_TRUE(local() == content);
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(written.value(), static_cast<int64_t>(content.size()));
    }
}

// Without a total the file is never taken for complete, and no body is requested.
TEST_F(RangedDownloaderTest, AProbeAnswerWithoutATotalFails)
{
    for (const Answer& probe : {Answer{.omitContentRange = true}, Answer{.unknownTotal = true}}) {
        FileServer server;
        server.addFile("/pack.zip", makeContent(50'000));
        server.script("/pack.zip", {}, probe);
        server.start();
        launcherState.progressPercent = 0;

        EXPECT_EQ(fetch(server.url("/pack.zip")), 0);
        EXPECT_EQ(launcherState.progressPercent, 0);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(local(), "");
    }
}

// A transfer that ends before the file is whole is no success, however few bytes are missing: in
// single precision 1 GiB less 20 bytes is 100 %. The answer here covers all but the last 20 bytes,
// once as a shorter range than asked for and once as a body without a length that a proxy closed;
// the next call fetches the 20 bytes.
TEST_F(RangedDownloaderTest, AFileShortOfItsTotalIsNeverComplete)
{
    const int64_t total = int64_t(1) << 30;
    EXPECT_EQ(progressPercentOf(total - 20, total), 99);
    const std::pair<const char*, Answer> cases[] = {
        {"shorter range", Answer{.shortBy = 20}},
        {"closed early", Answer{.cutAfter = 80, .noContentLength = true}},
    };
    for (const auto& [what, shortAnswer] : cases) {
        SCOPED_TRACE(what);
        FileServer server;
        server.addZeroFile("/pack.zip", total);
        server.script("/pack.zip", {Answer{}, shortAnswer});
        server.start();
        std::filesystem::remove(dir() / "pack.zip");
        writeFile(dir() / "pack.zip", "");
        std::filesystem::resize_file(dir() / "pack.zip", total - 100);  // sparse: nothing is written

        DownloadReport report;
        launcherState.downloadStartTime = std::time(nullptr);
        const int result = downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                              launcherState.progressPercent, &host, utf8ToWide(server.url("/pack.zip")),
                                              L"pack.zip", dir().wstring(), L"", &report);
        EXPECT_FALSE(result != 0 && launcherState.progressPercent == 100) << "taken for complete";
        EXPECT_EQ(result, 0);
        EXPECT_EQ(launcherState.progressPercent, 99);
        EXPECT_EQ(report.ending, DownloadEnding::EndedEarly);
        EXPECT_EQ(std::filesystem::file_size(dir() / "pack.zip"), uint64_t(total - 20));

        EXPECT_NE(fetch(server.url("/pack.zip")), 0);
        EXPECT_EQ(launcherState.progressPercent, 100);
        EXPECT_EQ(std::filesystem::file_size(dir() / "pack.zip"), uint64_t(total));
        EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(total - 20) + "-" + std::to_string(total));
    }
    std::filesystem::remove(dir() / "pack.zip");
}

// A 206 whose range starts before the resume offset (a cache rounding to a block boundary, or the
// whole file as a range) is used: the file is cut to the answer's first byte and the answer
// appended, in this one call. One that starts past the offset would leave a hole: nothing is written.
TEST_F(RangedDownloaderTest, A206StartingBeforeTheResumeOffsetIsUsedFromItsFirstByte)
{
    const std::string content = makeContent(3'000'000);
    const int64_t partial = 1'234'567;
    struct Case {
        int64_t shift;
        bool complete;
    } cases[] = {{-partial, true}, {-(partial % 65536), true}, {-1, true}, {4096, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        FileServer server;
        server.addFile("/pack.zip", content);
        server.script("/pack.zip", {Answer{}, Answer{.rangeShift = c.shift}});
        server.start();
        writeFile(dir() / "pack.zip", content.substr(0, partial));
        launcherState.progressPercent = 0;

        DownloadReport report;
        launcherState.downloadStartTime = std::time(nullptr);
        const int result = downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                              launcherState.progressPercent, &host, utf8ToWide(server.url("/pack.zip")),
                                              L"pack.zip", dir().wstring(), L"", &report);
        const auto log = server.requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].range, "bytes=1234567-3000000");
        if (c.complete) {
            EXPECT_NE(result, 0);
            EXPECT_EQ(launcherState.progressPercent, 100);
            EXPECT_EQ(report.ending, DownloadEnding::Complete);
            EXPECT_TRUE(local() == content);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(report.ending, DownloadEnding::RangeMismatch);
            EXPECT_EQ(report.totalSize, 3'000'000);
            EXPECT_TRUE(local() == content.substr(0, partial)) << "the file is left as it was";
        }
    }
}

// A stop that comes while the sends are retried is a stop: one 403 answer, then the second send
// is cut short by the stop (Ctrl-C in the console). No quota message; the call ends as stopped.
TEST_F(RangedDownloaderTest, AStopDuringTheRefusedSendsIsNoQuota)
{
    FileServer server;
    server.addFile("/pack.zip", makeContent(100'000));
    server.script("/pack.zip", {Answer{.status = 403}, Answer{.status = 403, .headDelay = 20s}}, Answer{.status = 403});
    server.start();
    writeFile(dir() / "pack.zip", "partial");

    std::thread stopper([&server] {
        for (int i = 0; i < 1000 && server.requests().size() < 2; ++i)
            std::this_thread::sleep_for(10ms);
        launcherState.stopRequested = true;
    });
    DownloadReport report;
    launcherState.downloadStartTime = std::time(nullptr);
    const int result =
        downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime, launcherState.progressPercent,
                           &host, utf8ToWide(server.url("/pack.zip")), L"pack.zip", dir().wstring(), L"", &report);
    stopper.join();
    EXPECT_TRUE(host.messages().empty()) << "the quota message after one 403";
    EXPECT_NE(result, 0);
    EXPECT_EQ(report.ending, DownloadEnding::Stopped);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(local(), "partial");
    EXPECT_FALSE(launcherState.currentDownloadFile.isOpen());
}

// The probe never reads more than its 1,501 bytes, even when the whole file comes back.
TEST_F(RangedDownloaderTest, TheProbeStopsReadingAWholeFileAnswer)
{
    FileServer server;
    const size_t size = 64u << 20;
    server.addFile("/pack.zip", std::string(size, 'v'));
    server.script("/pack.zip", {}, Answer{.ignoreRange = true});
    server.start();
    writeFile(dir() / "pack.zip", "");
    std::filesystem::resize_file(dir() / "pack.zip", size);  // already complete: only the probe is sent

    EXPECT_NE(fetch(server.url("/pack.zip")), 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].finished);
    EXPECT_LT(log[0].bytesSent, static_cast<int64_t>(size));
}

TEST_F(RangedDownloaderTest, AStopDuringASlowBodyEndsTheCallAndKeepsTheReceivedBytes)
{
    FileServer server;
    const std::string content = makeContent(8'000'000);
    server.addFile("/pack.zip", content);
    server.script("/pack.zip", {Answer{}, Answer{.slowChunk = 64 * 1024, .slowDelay = 10ms}});
    server.start();

    std::thread closer([this] {
        waitFor([&] { return receivedBytes() > 0; }, 30s);
        launcherState.stopRequested = true;
    });
    EXPECT_NE(fetch(server.url("/pack.zip")), 0);
    closer.join();
    EXPECT_LT(launcherState.progressPercent, 100);
    const std::string partial = local();
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), content.size());
    EXPECT_TRUE(partial == content.substr(0, partial.size()));
}

// The close sequence closes the file (then sets the stop) while the body streams: the downloader
// gives up without touching a descriptor that has been closed or reused.
TEST_F(RangedDownloaderTest, TheCloseSequenceTakesTheFileAwayMidTransfer)
{
    FileServer server;
    const std::string content = makeContent(8'000'000);
    server.addFile("/pack.zip", content);
    server.script("/pack.zip", {Answer{}, Answer{.slowChunk = 64 * 1024, .slowDelay = 5ms}});
    server.start();

    int reused = -1;
    std::thread closer([&] {
        waitFor([&] { return receivedBytes() > 0; }, 30s);
        launcherState.currentDownloadFile.closeForShutdown();
        reused = ::open((dir() / "bystander").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The body streams on meanwhile: a downloader writing to the closed descriptor would hit
        // the bystander within this time.
        std::this_thread::sleep_for(200ms);
        launcherState.stopRequested = true;
    });
    fetch(server.url("/pack.zip"));
    closer.join();
    ::close(reused);
    EXPECT_LT(launcherState.progressPercent, 100);
    EXPECT_EQ(readFile(dir() / "bystander"), "");
    const std::string partial = local();
    EXPECT_TRUE(partial == content.substr(0, partial.size()));
}

TEST_F(RangedDownloaderTest, AStalledBodyEndsTheCallLikeABrokenRead)
{
    setDownloadTimeouts({5, 1});
    FileServer server;
    server.addFile("/pack.zip", makeContent(300'000));
    server.script("/pack.zip", {Answer{}, Answer{.slowChunk = 1000, .slowDelay = 4000ms}});
    server.start();

    DiagnosticCapture diagnostics;
    EXPECT_EQ(fetch(server.url("/pack.zip")), 0);
    EXPECT_EQ(diagnostics.take(), "ERROR_WINHTTP_TIMEOUT");
}

TEST_F(RangedDownloaderTest, HttpsOnAnotherPortThan443IsRequestedOverTls)
{
    FileServer server(TestServer::Scheme::Https);
    const std::string content = makeContent(200'000);
    server.addFile("/pack.zip", content);
    server.start();

    EXPECT_NE(fetch(server.url("/pack.zip")), 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(local() == content);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RangedDownloaderTest, RefusedInputsOpenNothing)
{
    const std::string longHost(256, 'h');
    const std::string longPath(2048, 'p');
    for (const std::string& url : {std::string("ftp://127.0.0.1/pack.zip"), "http://" + longHost + "/pack.zip",
                                   "http://127.0.0.1:1/" + longPath.substr(1), std::string("no url")}) {
        EXPECT_EQ(fetch(url), 0) << url.substr(0, 40);
    }
    EXPECT_EQ(fetch("http://127.0.0.1:1/pack.zip", ""), 0);
    EXPECT_FALSE(std::filesystem::exists(dir() / "pack.zip"));
}

TEST(ProgressTexts, FollowTheWholeMebibyteSpeedAndTheRemainingTime)
{
    const int64_t mib = 1 << 20;
    struct Case {
        int64_t done, total, thisCall;
        double elapsed;
        const wchar_t* text;
    } cases[] = {
        // Less than one whole MiB in this call, or no time yet with nothing: the dashes text.
        {mib / 2, 10 * mib, mib / 2, 3, dashesText.c_str()},
        {0, 10 * mib, 0, 0, dashesText.c_str()},
        {3 * mib, 10 * mib, 3 * mib, -2, dashesText.c_str()},
        // A whole MiB within the first second: an infinite speed and no time left.
        {2 * mib, 10 * mib, 2 * mib, 0, L"目前進度: 2.00 M / 10.00 M [下載速度: inf mb/s]\n剩餘時間: 00小時00分0.00秒"},
        // Whole MiB only: 4 MiB in 2 s, 4 whole MiB left.
        {5 * mib + 1000, 10 * mib, 4 * mib + 1000, 2,
         L"目前進度: 5.00 M / 10.00 M [下載速度: 2.00 mb/s]\n剩餘時間: 00小時00分2.00秒"},
        {mib, 1000 * mib, mib, 4, L"目前進度: 1.00 M / 1000.00 M [下載速度: 0.25 mb/s]\n剩餘時間: 01小時06分36.00秒"},
        {2 * mib, 20000 * mib, mib, 1024,
         L"目前進度: 2.00 M / 20000.00 M [下載速度: 0.00 mb/s]\n剩餘時間: 5688小時19分12.00秒"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transferText(c.done, c.total, c.thisCall, c.elapsed), c.text);
    }
}

TEST(ProgressTexts, PercentIsTheTruncatedSinglePrecisionShareAndFullOnlyWhenComplete)
{
    EXPECT_EQ(progressPercentOf(29, 100), 28);
    EXPECT_EQ(progressPercentOf(5'000'000, 10'000'000), 50);
    EXPECT_EQ(progressPercentOf(10'000'000, 10'000'000), 100);
    EXPECT_EQ(progressPercentOf(12, 10), 100);
    EXPECT_EQ(progressPercentOf(999'999'999, 1'000'000'000), 99) << "100 is for every byte only";
    EXPECT_EQ(progressPercentOf(1, 0), 0);
}

}  // namespace
