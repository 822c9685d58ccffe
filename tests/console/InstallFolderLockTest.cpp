#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "console/ConsoleFixture.h"
#include "platform/InstallLock.h"
#include "support/FileServer.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* waitText = "另一個下載器正在使用安裝資料夾,等待中…";

// Console runs that meet an install folder another copy of the program is using.
class ConsoleFolderLock : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        fs::create_directories(gameDir());
    }

    // Serves the demo archives (slowly when asked) and names them in the configuration.
    void serve(const std::map<std::string, std::string>& archives, bool slow = false)
    {
        for (const auto& [name, bytes] : archives)
            files.addFile("/cdn/" + name, bytes);
        if (slow) {
            FileServer::Answer answer;
            answer.slowChunk = 16 << 10;
            answer.slowDelay = 20ms;
            for (const auto& [name, bytes] : archives)
                files.script("/cdn/" + name, {}, answer);
        }
        files.start();
        std::vector<std::string> urls;
        for (const auto& [name, bytes] : archives)
            urls.push_back(files.url("/cdn/" + name));
        publisher.setConfig(deliveryConfig("cdn", urls));
    }

    std::string waitLine(int seconds) const
    {
        return "Waiting for the install folder " + gameDir().string() +
               ": another copy of VoxaneDownloader is using it (giving up after " + std::to_string(seconds) + " s)";
    }

    FileServer files;
};

}  // namespace

// The console says which folder it waits for, shows the wait on its progress line, and gives up
// after --folder-wait seconds with status 1 and a last line that says why; nothing is downloaded.
TEST_F(ConsoleFolderLock, GivesUpAfterTheBoundWithStatusOne)
{
    serve(generateDemo("1M", 1, 3));
    InstallLock other;
    ASSERT_EQ(other.tryHold(gameDir().string()), InstallLock::Hold::Held);

    auto run = startConsole({"--install-dir", "game", "--folder-wait", "1"});
    ASSERT_TRUE(run->wait(60s));
    const std::string output = run->output();
    EXPECT_EQ(run->exitCode(), 1) << output;
    EXPECT_NE(output.find(waitLine(1)), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("[  0%] ") + waitText), std::string::npos) << output;
    EXPECT_EQ(run->lastLine(), "VoxaneDownloader: not installed: another copy of VoxaneDownloader kept using the "
                               "install folder " +
                                   gameDir().string() + " for 1 s")
        << output;
    EXPECT_TRUE(files.requests().empty());
    EXPECT_TRUE(other.held());
}

// Ctrl-C during the wait ends the run at once, as a stop.
TEST_F(ConsoleFolderLock, CtrlCEndsTheWait)
{
    serve(generateDemo("1M", 1, 4));
    InstallLock other;
    ASSERT_EQ(other.tryHold(gameDir().string()), InstallLock::Hold::Held);

    auto run = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(waitFor([&] { return run->output().find(waitLine(600)) != std::string::npos || !run->running(); }, 30s))
        << run->output();
    ASSERT_TRUE(run->running()) << run->output();
    run->signal(SIGINT);
    ASSERT_TRUE(run->wait(10s)) << run->output();
    EXPECT_EQ(run->exitCode(), 128 + SIGINT) << run->output();
    EXPECT_NE(run->lastLine().find("stopped by SIGINT"), std::string::npos) << run->output();
    EXPECT_TRUE(files.requests().empty());
}

// Two copies started one after the other into one folder: the second waits while the first
// delivers, then goes on; both end installed and the folder holds exactly the content, with
// nothing of either copy left behind.
TEST_F(ConsoleFolderLock, TwoCopiesDeliverOneAfterTheOther)
{
    const auto archives = generateDemo("4M", 2, 5);
    serve(archives, true);

    auto first = startConsole({"--install-dir", "game"});
    // The first holds the folder once its lock file is there.
    ASSERT_TRUE(waitFor([&] { return fs::exists(gameDir() / InstallLock::fileName) || !first->running(); }, 30s));
    ASSERT_TRUE(first->running()) << first->output();
    ProgramProcess second({ProgramProcess::binary("VoxaneDownloader"),
                           {"--console", "--install-dir", "game"},
                           runDir(),
                           {{"VOXANE_DEPLOYMENT", (dir() / "deployment.json").string()}, {"TERM", "xterm"}},
                           dir() / "second.txt"});

    ASSERT_TRUE(first->wait(120s));
    EXPECT_EQ(first->exitCode(), 0) << first->output();
    ASSERT_TRUE(second.wait(120s));
    EXPECT_EQ(second.exitCode(), 0) << second.output();
    EXPECT_NE(second.output().find(waitLine(600)), std::string::npos) << second.output();
    EXPECT_EQ(first->output().find("Waiting for the install folder"), std::string::npos) << first->output();

    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : archives)
        expected.merge(zipEntries(bytes));
    EXPECT_EQ(treeFiles(gameDir()), expected);  // no temporary file, no lock file
}
