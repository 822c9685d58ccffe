#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/Utils.h"
#include "download/RangeWindow.h"
#include "download/RangedDownloader.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "support/FakeHost.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/Sandbox.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;

class NginxDownloadTest : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        if (!Nginx::available())
            GTEST_SKIP() << Nginx::binary << " is not installed (scripts/setup installs nginx-light)";
        Deployment d;
        d.caBundle = TestCa::instance().caPath;
        setDeploymentForTesting(d);
        std::filesystem::create_directories(dir() / "cdn");
        std::filesystem::create_directories(dir() / "install");
    }
    void TearDown() override
    {
        setDownloadConnections({});
        setDeploymentForTesting(Deployment{});
        Sandbox::TearDown();
    }

    int fetch(const std::string& url)
    {
        launcherState.downloadStartTime = std::time(nullptr);
        return downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                  launcherState.progressPercent, &host, utf8ToWide(url), L"pack.zip",
                                  (dir() / "install").wstring(), L"");
    }

    FakeHost host;
};

// nginx's own range support: a download stopped halfway resumes from the bytes on disk and ends
// byte-identical, over HTTP and HTTPS: over one connection with the tail range whose upper bound
// is the total, over four with chunks from there on.
TEST_F(NginxDownloadTest, AStoppedDownloadResumesFromTheBytesOnDisk)
{
    const std::string content = makeContent(48u << 20, 3);
    writeFile(dir() / "cdn" / "pack.zip", content);
    for (const auto& [tls, connections] :
         {std::pair{false, 1}, std::pair{true, 1}, std::pair{false, 4}, std::pair{true, 4}}) {
        SCOPED_TRACE(std::string(tls ? "https, " : "http, ") + std::to_string(connections) + " connections");
        setDownloadConnections({connections, false});
        const auto& ca = TestCa::instance();
        Nginx cdn({dir() / "cdn", dir() / ((tls ? "nginx-tls" : "nginx") + std::to_string(connections)), tls,
                   ca.certPath, ca.keyPath, ""});
        std::string error;
        ASSERT_TRUE(cdn.start(&error)) << error;
        std::filesystem::remove(dir() / "install" / "pack.zip");
        launcherState.stopRequested = false;
        launcherState.progressPercent = 0;

        // Stop as soon as a fifth has arrived.
        std::thread stopper([] {
            waitFor([] { return launcherState.progressPercent >= 20; }, 60s, 1ms);
            launcherState.stopRequested = true;
        });
        EXPECT_NE(fetch(cdn.url("/pack.zip")), 0);
        stopper.join();
        const auto partial = std::filesystem::file_size(dir() / "install" / "pack.zip");
        ASSERT_LT(partial, content.size()) << "the stop came too late to leave a partial file";

        launcherState.stopRequested = false;
        EXPECT_NE(fetch(cdn.url("/pack.zip")), 0);
        EXPECT_EQ(launcherState.progressPercent, 100);
        EXPECT_TRUE(readFile(dir() / "install" / "pack.zip") == content);

        const auto log = cdn.accessLog();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log.front(), "GET /pack.zip bytes=0-1500 206 1501");
        if (partial > 0 && connections == 1) {
            EXPECT_EQ(log.back(), "GET /pack.zip bytes=" + std::to_string(partial) + "-" +
                                      std::to_string(content.size()) + " 206 " +
                                      std::to_string(content.size() - partial));
        } else if (partial > 0) {
            const std::string resumed = "GET /pack.zip bytes=" + std::to_string(partial) + "-";
            EXPECT_NE(std::find_if(log.begin(), log.end(),
                                   [&](const std::string& line) { return line.rfind(resumed, 0) == 0; }),
                      log.end());
        }
    }
}

// A pause of a running download ends its request (what arrived stays on disk), holds the call with
// the paused text and the bar where it stands, and the continuation asks for the rest from the end
// of the file: the file ends byte-identical. A stop during a pause ends the call at once.
// (One connection: the pause over several is RangeWindowTest's.)
TEST_F(NginxDownloadTest, APauseHoldsTheDownloadAndItsContinuationCompletesTheFile)
{
    setDownloadConnections({1, false});
    const std::string content = makeContent(16u << 20, 5);
    writeFile(dir() / "cdn" / "pack.zip", content);
    Nginx cdn({dir() / "cdn", dir() / "nginx", false, "", "", ""});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    const auto file = dir() / "install" / "pack.zip";
    // Paced, so that the pause meets the transfer under way.
    launcherState.downloadRateLimit = 4 << 20;

    std::atomic<bool> returned{false};
    int result = -1;
    std::thread download([&] {
        result = fetch(cdn.url("/pack.zip"));
        returned = true;
    });
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= 20; }, 60s, 1ms));
    launcherState.paused = true;
    ASSERT_TRUE(waitFor([] { return launcherState.pauseHeld.load(); }, 10s));
    const auto partial = std::filesystem::file_size(file);
    const int32_t percent = launcherState.progressPercent;
    EXPECT_LT(partial, content.size());
    EXPECT_EQ(percent, progressPercentOf(static_cast<int64_t>(partial), static_cast<int64_t>(content.size())));
    std::wstring status, detail;
    copyTexts(status, detail);
    EXPECT_EQ(detail, pausedText(static_cast<int64_t>(partial), static_cast<int64_t>(content.size())));
    EXPECT_EQ(detail.rfind(L"已暫停下載\n", 0), 0u);
    // The request has ended: nginx has logged the probe and the body.
    EXPECT_TRUE(waitFor([&] { return cdn.accessLog().size() == 2; }, 10s));
    // Held: nothing arrives and the bar stays (a pause of time is what this shows).
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(returned);
    EXPECT_EQ(std::filesystem::file_size(file), partial);
    EXPECT_EQ(launcherState.progressPercent, percent);

    launcherState.paused = false;
    download.join();
    EXPECT_NE(result, 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_FALSE(launcherState.pauseHeld);
    EXPECT_TRUE(readFile(file) == content);
    const auto log = cdn.accessLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], "GET /pack.zip bytes=" + std::to_string(partial) + "-" + std::to_string(content.size()) +
                          " 206 " + std::to_string(content.size() - partial));

    // Paused again on a new download: a stop ends the held call at once, the bytes kept.
    std::filesystem::remove(file);
    launcherState.progressPercent = 0;
    returned = false;
    download = std::thread([&] {
        result = fetch(cdn.url("/pack.zip"));
        returned = true;
    });
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= 10; }, 60s, 1ms));
    launcherState.paused = true;
    ASSERT_TRUE(waitFor([] { return launcherState.pauseHeld.load(); }, 10s));
    const auto held = std::filesystem::file_size(file);
    launcherState.stopRequested = true;
    EXPECT_TRUE(waitFor([&] { return returned.load(); }, 2s));
    download.join();
    EXPECT_NE(result, 0);
    EXPECT_LT(launcherState.progressPercent, 100);
    EXPECT_EQ(std::filesystem::file_size(file), held);
    EXPECT_TRUE(readFile(file) == content.substr(0, held));
}

}  // namespace
