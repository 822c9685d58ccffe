// The HTTP delivery against a file server that misbehaves in every way we have met or can foresee.
// Each row is one server behaviour and the ending we promise for it; the download worker runs the
// whole delivery (probe, body, retries, extraction) as in the product, with short time-outs and
// pauses. Every row that can recover ends with the installed files byte-identical; no row leaves a
// file that is not a prefix of the archive, and none runs past its bound.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/Utils.h"
#include "download/DownloadWorker.h"
#include "download/RangeWindow.h"
#include "download/RangedDownloader.h"
#include "launch/LauncherState.h"
#include "platform/HttpClient.h"
#include "support/DeliveryFixture.h"
#include "support/FakeHost.h"
#include "support/FileServer.h"
#include "support/Sandbox.h"
#include "support/ZipArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = FileServer::Answer;

enum class Ending {
    Recovered,    // the archive is installed, byte-identical
    Quota,        // the quota message, a stop, the partial archive kept as it was
    KeepsTrying,  // never complete, retried with a wait text that names the reason, until a stop
};

enum class Serving {
    Http,
    Https,
    OtherHostCertificate,  // https with a certificate for another host name
    ExpiredCertificate,    // https with a certificate that has expired
    RedirectToOtherHost,   // a second server on another port answers 302 to the file server
    HttpsToHttp,           // an https server answers 302 to the plain http file server
    RedirectLoop,          // a server answers 302 to itself
};

struct Row {
    std::string name = {};
    std::vector<Answer> script = {};  // the first answers for the archive, in order
    Answer then = {};                 // every later answer
    int64_t onDisk = 0;               // bytes of the archive on disk before the run; past its size junk follows
    Ending ending = Ending::Recovered;
    std::wstring reason = {};  // KeepsTrying: the reason its wait text gives
    Serving serving = Serving::Http;
    long stallSeconds = 1;
    size_t requests = 0;     // when set: the requests the file server sees in all (the fault's path taken)
    int connections = 1;     // the most connections the archive is fetched over, in chunks of 32 KiB
    bool closeEach = false;  // the server closes each connection after one answer
};

std::vector<Answer> times(int count, const Answer& answer)
{
    return std::vector<Answer>(static_cast<size_t>(count), answer);
}

class FaultMatrixTest : public DeliveryFixture {
protected:
    // Runs one row in a folder of its own; true when it ended as the row promises.
    bool run(const Row& row, size_t index, const std::string& archive, const ZipFiles& files)
    {
        const size_t failuresBefore = countFailures();
        const fs::path installDir = dir() / ("row" + std::to_string(index)) / "install";
        fs::create_directories(installDir);
        const fs::path local = installDir / "pack.zip";
        if (row.onDisk > 0) {
            const auto size = static_cast<int64_t>(archive.size());
            writeFile(local, row.onDisk <= size ? archive.substr(0, static_cast<size_t>(row.onDisk))
                                                : archive + std::string(static_cast<size_t>(row.onDisk - size), 'J'));
        }

        const bool https = row.serving == Serving::Https || row.serving == Serving::OtherHostCertificate ||
                           row.serving == Serving::ExpiredCertificate;
        const auto certificate = row.serving == Serving::OtherHostCertificate ? TestServer::Certificate::OtherHost
                                 : row.serving == Serving::ExpiredCertificate ? TestServer::Certificate::Expired
                                                                              : TestServer::Certificate::Valid;
        FileServer server(https ? TestServer::Scheme::Https : TestServer::Scheme::Http, certificate);
        server.addFile("/pack.zip", archive);
        server.script("/pack.zip", row.script, row.then);
        if (row.closeEach)
            server.closeEachConnection();
        server.start();
        std::string url = server.url("/pack.zip");
        std::optional<FileServer> front;
        if (row.serving == Serving::RedirectToOtherHost || row.serving == Serving::HttpsToHttp ||
            row.serving == Serving::RedirectLoop) {
            front.emplace(row.serving == Serving::HttpsToHttp ? TestServer::Scheme::Https : TestServer::Scheme::Http);
            front->start();
            const std::string target = row.serving == Serving::RedirectLoop ? front->url("/pack.zip") : url;
            front->script("/pack.zip", {}, Answer{.redirectTo = target});
            url = front->url("/pack.zip");
        }

        FakeHost host;
        prepareCdnRun(host, installDir);
        configure({url});
        setDownloadTimeouts({5, row.stallSeconds});
        setDownloadConnections({row.connections, false, 32 << 10});

        std::atomic<bool> ended{false};
        std::thread worker([&ended] {
            downloadWorker();
            ended = true;
        });
        bool reasonShown = false;
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!ended && std::chrono::steady_clock::now() < limit) {
            if (row.ending == Ending::KeepsTrying) {
                const std::wstring text = detail();
                if (text.find(L"下載未完成: " + row.reason + L"\n") == 0 &&
                    text.find(L" 秒後重新嘗試") != std::wstring::npos) {
                    reasonShown = true;
                    break;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        const bool endedByItself = ended;
        launcherState.stopRequested = true;
        worker.join();
        EXPECT_TRUE(endedByItself || reasonShown) << "no ending within 30 s; detail text: " << wideToUtf8(detail());

        // Whatever the ending, a file left behind holds nothing but the archive's first bytes.
        if (fs::exists(local) && row.onDisk <= static_cast<int64_t>(archive.size())) {
            const std::string left = readFile(local);
            EXPECT_TRUE(left.size() <= archive.size() && archive.compare(0, left.size(), left) == 0)
                << "the partial archive was corrupted (" << left.size() << " bytes)";
        }
        if (row.requests != 0) {
            const auto requests = server.requests();
            std::string seen;
            for (const auto& request : requests)
                seen += "\n  " + request.range + " -> " + std::to_string(request.status) + ", " +
                        std::to_string(request.bytesSent) + " of " + std::to_string(request.bodyBytes) +
                        " bytes sent, port " + std::to_string(request.remotePort);
            EXPECT_EQ(requests.size(), row.requests) << "requests seen:" << seen;
        }
        switch (row.ending) {
        case Ending::Recovered:
            EXPECT_TRUE(endedByItself);
            EXPECT_EQ(detail(), L"全部處理完畢\n");
            for (const auto& [name, content] : files)
                EXPECT_TRUE(readFile(installDir / name) == content) << name << " differs";
            EXPECT_EQ(launcherState.completedFiles, std::vector<std::string>{"pack.zip"});
            EXPECT_FALSE(fs::exists(local));
            break;
        case Ending::Quota:
            EXPECT_TRUE(endedByItself);
            EXPECT_EQ(detail(), L"下載失敗\n");
            EXPECT_EQ(host.messages().size(), 1u);
            EXPECT_TRUE(readFile(local) == archive.substr(0, static_cast<size_t>(row.onDisk)));
            EXPECT_TRUE(launcherState.completedFiles.empty());
            break;
        case Ending::KeepsTrying:
            EXPECT_TRUE(reasonShown);
            EXPECT_EQ(detail(), L"下載失敗\n") << "the stop ends the wait";
            EXPECT_TRUE(host.messages().empty());
            EXPECT_TRUE(launcherState.completedFiles.empty());
            for (const auto& [name, content] : files)
                EXPECT_FALSE(fs::exists(installDir / name)) << name;
            break;
        }
        return countFailures() == failuresBefore;
    }

    static size_t countFailures()
    {
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        size_t failures = 0;
        for (int i = 0; i < result->total_part_count(); ++i)
            failures += result->GetTestPartResult(i).failed() ? 1 : 0;
        return failures;
    }
};

TEST_F(FaultMatrixTest, EveryServerFaultEndsAsPromised)
{
    const ZipFiles files = {{"Voxane/Data/a.bin", makeContent(150'000, 21)},
                            {"Voxane/README.txt", "VOXANE\n"},
                            {"Voxane/Data/b.bin", makeContent(60'000, 22)}};
    ASSERT_TRUE(makeZipArchive(dir() / "pack.zip", files));
    const std::string archive = readFile(dir() / "pack.zip");
    const auto size = static_cast<int64_t>(archive.size());
    const int64_t half = size / 2;

    const std::vector<Row> rows = {
        {.name = "403 ten times", .then = {.status = 403}, .onDisk = half, .ending = Ending::Quota, .requests = 10},
        {.name = "404", .then = {.status = 404}, .ending = Ending::KeepsTrying, .reason = L"伺服器回應 HTTP 404"},
        {.name = "500, then recovery", .script = times(12, {.status = 500}), .requests = 14},
        {.name = "503, then recovery of a resume",
         .script = times(12, {.status = 503}),
         .onDisk = half,
         .requests = 14},
        {.name = "reset before the head", .script = times(12, {.reset = true}), .requests = 14},
        {.name = "reset mid-body", .script = {{}, {.cutAfter = size / 3, .reset = true}}, .requests = 4},
        {.name = "reset at the last byte", .script = {{}, {.cutAfter = size - 1, .reset = true}}, .requests = 4},
        {.name = "closed at the last byte", .script = {{}, {.cutAfter = size - 1}}, .requests = 4},
        {.name = "200 to a ranged request", .then = {.ignoreRange = true}, .onDisk = half, .requests = 2},
        {.name = "206 from byte 0 to a resume", .script = {{}, {.rangeShift = -half}}, .onDisk = half, .requests = 2},
        {.name = "206 before the resume offset", .script = {{}, {.rangeShift = -4096}}, .onDisk = half, .requests = 2},
        // Three attempts get nowhere; the fourth starts the file over.
        {.name = "206 after the resume offset", .then = {.rangeShift = 4096}, .onDisk = half, .requests = 8},
        {.name = "a local file longer than the server's", .onDisk = size + 1000, .requests = 5},
        {.name = "206 without a total",
         .then = {.omitContentRange = true},
         .ending = Ending::KeepsTrying,
         .reason = L"伺服器沒有提供檔案大小"},
        {.name = "206 with the total *",
         .then = {.unknownTotal = true},
         .ending = Ending::KeepsTrying,
         .reason = L"伺服器沒有提供檔案大小"},
        {.name = "no Content-Length", .script = {{}, {.noContentLength = true}}, .requests = 2},
        {.name = "no Content-Length, closed early",
         .script = {{}, {.cutAfter = half, .noContentLength = true}},
         .requests = 4},
        {.name = "206 shorter than asked", .script = {{}, {.shortBy = 1000}}, .onDisk = size / 3, .requests = 4},
        // A piece every second under a three-second stall limit: slow, never taken for a stall.
        {.name = "a slow drip just above the stall time-out",
         .script = {{}, {.slowChunk = static_cast<size_t>(size / 4 + 1), .slowDelay = 1000ms}},
         .stallSeconds = 3,
         .requests = 2},
        {.name = "a stall",
         .script = {{}, {.slowChunk = static_cast<size_t>(size), .slowDelay = 4000ms}},
         .requests = 4},
        {.name = "a redirect to another host", .serving = Serving::RedirectToOtherHost, .requests = 2},
        {.name = "an https to http redirect",
         .ending = Ending::KeepsTrying,
         .reason = L"拒絕不安全的重新導向",
         .serving = Serving::HttpsToHttp},
        {.name = "a redirect loop",
         .ending = Ending::KeepsTrying,
         .reason = L"重新導向次數過多",
         .serving = Serving::RedirectLoop},
        {.name = "a certificate for another host",
         .ending = Ending::KeepsTrying,
         .reason = L"伺服器憑證驗證失敗",
         .serving = Serving::OtherHostCertificate},
        {.name = "an expired certificate",
         .ending = Ending::KeepsTrying,
         .reason = L"伺服器憑證驗證失敗",
         .serving = Serving::ExpiredCertificate},
        {.name = "a body longer than announced", .script = {{}, {.extraBytes = 5000}}, .onDisk = half, .requests = 2},

        // Over four connections, each asking for the next 32 KiB: one of them fails, the others go on.
        {.name = "4 connections", .connections = 4},
        {.name = "4 connections, one reset mid-chunk",
         .script = {{}, {}, {.cutAfter = 10'000, .reset = true}},
         .connections = 4},
        // Its chunk is asked for on another connection long before the stall time-out.
        {.name = "4 connections, one stalled",
         .script = {{}, {.slowChunk = 1000, .slowDelay = 20s}},
         .stallSeconds = 20,
         .connections = 4},
        {.name = "4 connections, 503 on the third", .script = {{}, {}, {}, {.status = 503}}, .connections = 4},
        {.name = "4 connections, a whole file to the second request",
         .script = {{}, {.ignoreRange = true}},
         .connections = 4},
        {.name = "4 connections, 503 to every chunk",
         .script = {{}},
         .then = {.status = 503},
         .ending = Ending::KeepsTrying,
         .reason = L"伺服器回應 HTTP 503",
         .connections = 4},
        {.name = "4 connections, each closed after one answer", .connections = 4, .closeEach = true},
        {.name = "4 connections, resumed", .onDisk = half, .connections = 4},
    };

    size_t recovered = 0, designed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (!run(rows[i], i, archive, files))
            continue;
        ++(rows[i].ending == Ending::Recovered ? recovered : designed);
    }
    std::cout << "fault matrix: " << rows.size() << " rows, " << recovered << " recovered, " << designed
              << " ended as designed" << std::endl;
    EXPECT_EQ(recovered + designed, rows.size());
}

// The rows count the requests their server sees. Tests run side by side, and a program of another
// test whose server has gone keeps asking at that port, which a row's server may have been given:
// such a request is answered 404 and neither counted nor takes a row's scripted answer.
TEST_F(FaultMatrixTest, ARequestMeantForAnotherTestsServerIsNeverCounted)
{
    FileServer server;
    server.addFile("/pack.zip", "VOXANE");
    server.script("/pack.zip", {{.status = 503}});
    server.start();
    HttpRequest stray;
    stray.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pack.zip";
    EXPECT_EQ(httpPerform(stray).head.status, 404);
    EXPECT_TRUE(server.requests().empty());

    HttpRequest ours;
    ours.url = server.url("/pack.zip");
    EXPECT_EQ(httpPerform(ours).head.status, 503) << "the scripted answer goes to our request";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/pack.zip");
}

}  // namespace
