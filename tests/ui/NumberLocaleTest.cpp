#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "common/Format.h"
#include "console/ConsoleOutput.h"
#include "download/BitTorrentDelivery.h"
#include "download/RangedDownloader.h"
#include "launch/LauncherState.h"
#include "startup/StartupSequence.h"
#include "support/FakeHost.h"
#include "support/FakePublisher.h"
#include "support/Sandbox.h"

namespace {

constexpr const char* commaLocale = "de_DE.UTF-8";
constexpr int64_t MiB = 1048576;

// The window's process: a QApplication made under a locale that writes decimal commas, which Qt
// installs for the whole process. Every number the program shows must still have its full stop.
class UnderACommaLocale : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        previous_ = std::setlocale(LC_ALL, nullptr);
        ::setenv("LC_ALL", commaLocale, 1);
        qtApp();
        // Qt took the locale from the environment when the application was made; a test process
        // may have made it earlier, so the locale is set as Qt sets it.
        std::setlocale(LC_ALL, "");
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.2f", 1.5);
        // Without the locale this test would pass for the wrong reason.
        ASSERT_STREQ(probe, "1,50") << commaLocale << " is not available here; scripts/setup generates it";
    }

    void TearDown() override
    {
        std::setlocale(LC_ALL, previous_.c_str());
        ::unsetenv("LC_ALL");
        Sandbox::TearDown();
    }

private:
    std::string previous_;
};

}  // namespace

TEST_F(UnderACommaLocale, ProgressSpeedTimeAndSizesKeepTheirFullStop)
{
    EXPECT_EQ(transferText(5 * MiB, 10 * MiB, 3 * MiB, 1.0),
              L"目前進度: 5.00 M / 10.00 M [下載速度: 3.00 mb/s]\n剩餘時間: 00小時00分1.67秒");
    EXPECT_EQ(transferText(1536 * MiB + MiB / 2, 40960 * MiB, 7 * MiB, 2.0),
              L"目前進度: 1536.50 M / 40960.00 M [下載速度: 3.50 mb/s]\n剩餘時間: 03小時07分43.71秒");

    TorrentProgress torrent{3, 500000, 250 * MiB + MiB / 4, 500 * MiB, int32_t(3 * MiB / 2), ""};
    EXPECT_EQ(describeTorrentProgress(torrent).detailText,
              L"\n目前進度: 250.25 M / 500.00 M [下載速度: 1.50 mb/s]\n剩餘時間: 00小時02分46秒");

    ProgressSnapshot snapshot;
    snapshot.percent = 7;
    snapshot.detail = L"x";
    EXPECT_EQ(formatPlainLine(snapshot), L"[  7%] x");

    EXPECT_EQ(fixedText(29.2978057861328125, 2), "29.30");
    EXPECT_EQ(wideFixedText(-0.125, 2), L"-0.12");
    EXPECT_EQ(integerText(1234567), "1234567");  // never grouped
}

// The install-folder question shows the requirement as the program's own figure.
TEST_F(UnderACommaLocale, TheFolderQuestionShowsTheRequirementWithAFullStop)
{
    FakePublisher publisher;
    publisher.setConfig(R"({"mode":"cdn","url":["https://127.0.0.1/p/a.zip"]})");
    publisher.useAsDeployment();
    FakeHost host;  // answers No: the question is shown, then the program closes
    launcherState.mainWindow = &host;
    setStartupPauseForTesting(std::chrono::milliseconds(0));
    startupWorker();
    setStartupPauseForTesting(std::chrono::milliseconds(1000));
    launcherState.mainWindow = nullptr;
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find(L"[最小需求\uFF1A29.30 GB]"), std::wstring::npos);
}
