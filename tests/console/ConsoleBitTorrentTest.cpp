#include <thread>

#include "console/ConsoleFixture.h"
#include "support/FileServer.h"
#include "swarm/AnnounceTracker.h"
#include "swarm/LoopbackNetwork.h"
#include "swarm/LoopbackSeeder.h"
#include "swarm/TorrentMaking.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConsoleBitTorrent : public ConsoleFixture {
protected:
    static void SetUpTestSuite()
    {
        // The program runs as a child process and inherits the namespace.
        std::string reason;
        if (!enterLoopbackOnlyNetwork(reason))
            std::printf("no private network namespace (%s): sessions still listen on 127.0.0.1 only\n", reason.c_str());
    }
};

} // namespace

// In the window the BitTorrent delivery seeds on after the finish until the window is closed;
// the console has nobody to close it and ends with the finish, the game in place.
TEST_F(ConsoleBitTorrent, EndsWhenTheTorrentHasFinished)
{
    AnnounceTracker tracker;
    ASSERT_TRUE(tracker.start());
    const std::vector<GeneratedFile> files = {
        {"game/Voxane/Data/pack1.bin", 3 << 20}, {"game/Voxane/Data/pack2.bin", 700 << 10}, {"game/Voxane/readme.txt", 300}};
    ASSERT_TRUE(writeGeneratedFiles(dir() / "seed", files, 9));
    std::string error;
    const std::string torrent = makePrivateTorrent(dir() / "seed", "game", tracker.announceUrl(), 0, error);
    ASSERT_FALSE(torrent.empty()) << error;
    LoopbackSeeder seeder(torrent, (dir() / "seed").string(), {});
    ASSERT_TRUE(seeder.waitUntilSeeding(30s, error)) << error;
    tracker.addPeer(seeder.port());

    FileServer cdn;
    cdn.addFile("/bt/game.torrent", torrent);
    cdn.start();
    publisher.setConfig(R"({"mode":"bt","url":[")" + cdn.url("/bt/game.torrent") + "\"]}");

    auto run = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(run->wait(90s)) << run->output();
    EXPECT_EQ(run->exitCode(), 0) << run->output();
    EXPECT_EQ(run->lastLine(), "VOXANE is installed in " + gameDir().string()) << run->output();
    for (const auto& f : files)
        EXPECT_TRUE(readFile(gameDir() / f.path) == readFile(dir() / "seed" / f.path)) << f.path;
    EXPECT_EQ(readFile(runDir() / "VOXANE.ini"),
              "{\"downloadMode\":2,\"dir\":\"" + gameDir().string() + "\",\"dcomplete\":[\"game.torrent\"]}");
}
