#include <signal.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "remote/RemoteConfig.h"
#include "support/FakePublisher.h"
#include "support/ProgramProcess.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

std::string deploymentJson(const Deployment& d, std::optional<uint64_t> requiredFreeBytes = std::nullopt)
{
    std::string json = "{\"apiHost\":\"" + d.apiHost + ":" + std::to_string(d.apiPort) + "\",\"configKey\":\"" +
                       d.configKeyText + "\",\"eventToken\":\"" + d.eventToken + "\",\"caBundle\":\"" + d.caBundle +
                       "\",\"bittorrent\":{\"listenInterfaces\":\"127.0.0.1:0\",\"dht\":false,\"lsd\":false,"
                       "\"upnp\":false,\"natpmp\":false}";
    if (requiredFreeBytes)
        json += ",\"requiredFreeBytes\":" + std::to_string(*requiredFreeBytes);
    return json + "}";
}

class ConsoleRun : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        std::filesystem::create_directories(dir() / "run");
        publisher.setConfig(R"({"mode":"cdn","url":["https://127.0.0.1:9/p/a.zip"]})");
        writeFile(dir() / "deployment.json", deploymentJson(publisher.deployment(), 0));
    }

    std::unique_ptr<ProgramProcess> start(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--console");
        return std::make_unique<ProgramProcess>(ProgramProcess::Options{
            ProgramProcess::binary("VoxaneDownloader"), args, dir() / "run",
            {{"VOXANE_DEPLOYMENT", (dir() / "deployment.json").string()}}, dir() / "output.txt"});
    }

    FakePublisher publisher;
};

} // namespace

// Every way a console run ends without an installation: a non-zero status and a last line that
// says why, and no settings file.
TEST_F(ConsoleRun, EndsWithAReasonWhenItCannotInstall)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> args;
        int status;
        std::string lastLineHas;
    };
    const Case cases[] = {
        {"no install folder", [] {}, {}, 1, "--install-dir DIR"},
        {"too little space",
         [&] { writeFile(dir() / "deployment.json", deploymentJson(publisher.deployment(), UINT64_MAX - 1)); },
         {"--install-dir", "game"}, 1, "not enough free space for " + (dir() / "run" / "game").string()},
        {"undecryptable configuration", [&] { publisher.setRawBody("<html>502</html>"); }, {"--install-dir", "game"},
         1, "no usable delivery configuration came from 127.0.0.1:"},
        {"no deployment file", [&] { std::filesystem::remove(dir() / "deployment.json"); }, {}, 2,
         "cannot read the deployment file"},
        {"unknown option", [] {}, {"--fast"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir() / "output.txt");
        writeFile(dir() / "deployment.json", deploymentJson(publisher.deployment(), 0));
        publisher.setConfig(R"({"mode":"cdn","url":["https://127.0.0.1:9/p/a.zip"]})");
        c.arrange();
        auto run = start(c.args);
        ASSERT_TRUE(run->wait(30s));
        EXPECT_EQ(run->exitCode(), c.status) << run->output();
        EXPECT_NE(run->lastLine().find(c.lastLineHas), std::string::npos) << run->output();
        EXPECT_FALSE(std::filesystem::exists(dir() / "run" / "VOXANE.ini"));
    }
}

TEST_F(ConsoleRun, PrintsTheErrorBoxesItCannotShow)
{
    publisher.setRawBody("not the document");
    auto run = start({"--install-dir", "game"});
    ASSERT_TRUE(run->wait(30s));
    EXPECT_EQ(run->exitCode(), 1);
    EXPECT_NE(run->output().find("[錯誤]"), std::string::npos) << run->output();
}

TEST_F(ConsoleRun, AStopSignalDuringStartupEndsTheRunAtOnce)
{
    auto run = start({"--install-dir", "game"});
    std::this_thread::sleep_for(200ms);  // inside the start pause
    run->signal(SIGTERM);
    ASSERT_TRUE(run->wait(5s));
    EXPECT_EQ(run->exitCode(), 128 + SIGTERM);
    EXPECT_NE(run->lastLine().find("stopped by SIGTERM"), std::string::npos) << run->output();
    EXPECT_FALSE(std::filesystem::exists(dir() / "run" / "VOXANE.ini"));
}
