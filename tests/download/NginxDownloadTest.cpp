#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/Utils.h"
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

// nginx's own range support: a download stopped halfway resumes from the bytes on disk with the
// tail range whose upper bound is the total, and ends byte-identical, over HTTP and HTTPS.
TEST_F(NginxDownloadTest, AStoppedDownloadResumesFromTheBytesOnDisk)
{
    const std::string content = makeContent(48u << 20, 3);
    writeFile(dir() / "cdn" / "pack.zip", content);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const auto& ca = TestCa::instance();
        Nginx cdn({dir() / "cdn", dir() / (tls ? "nginx-tls" : "nginx"), tls, ca.certPath, ca.keyPath, ""});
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
        if (partial > 0) {
            EXPECT_EQ(log.back(), "GET /pack.zip bytes=" + std::to_string(partial) + "-" + std::to_string(content.size()) +
                                      " 206 " + std::to_string(content.size() - partial));
        }
    }
}

} // namespace
