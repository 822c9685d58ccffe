#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include "console/ConsoleFixture.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/Wait.h"
#include "swarm/AnnounceTracker.h"
#include "swarm/LoopbackNetwork.h"
#include "swarm/LoopbackSeeder.h"
#include "swarm/TorrentMaking.h"

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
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

    // One seeder behind a tracker shares three game files; its torrent lies on a CDN that the
    // publisher's configuration names.
    struct Swarm {
        const std::vector<GeneratedFile> files = {{"game/Voxane/Data/pack1.bin", 3 << 20},
                                                  {"game/Voxane/Data/pack2.bin", 700 << 10},
                                                  {"game/Voxane/readme.txt", 300}};
        AnnounceTracker tracker;
        std::string torrent;
        std::unique_ptr<LoopbackSeeder> seeder;
        FileServer cdn;
    };
    // The files are made from seed in <sandbox>/seed.
    void serveSwarm(Swarm& swarm, uint64_t seed)
    {
        ASSERT_TRUE(swarm.tracker.start());
        ASSERT_TRUE(writeGeneratedFiles(dir() / "seed", swarm.files, seed));
        std::string error;
        swarm.torrent = makePrivateTorrent(dir() / "seed", "game", swarm.tracker.announceUrl(), 0, error);
        ASSERT_FALSE(swarm.torrent.empty()) << error;
        swarm.seeder =
            std::make_unique<LoopbackSeeder>(swarm.torrent, (dir() / "seed").string(), LoopbackSeeder::Options{});
        ASSERT_TRUE(swarm.seeder->waitUntilSeeding(30s, error)) << error;
        swarm.tracker.addPeer(swarm.seeder->port());
        swarm.cdn.addFile("/bt/game.torrent", swarm.torrent);
        swarm.cdn.start();
        publisher.setConfig(deliveryConfig("bt", {swarm.cdn.url("/bt/game.torrent")}));
    }
};

}  // namespace

// In the window the BitTorrent delivery seeds on after the finish until the window is closed;
// the console has nobody to close it and ends with the finish, the game in place.
TEST_F(ConsoleBitTorrent, EndsWhenTheTorrentHasFinished)
{
    Swarm swarm;
    ASSERT_NO_FATAL_FAILURE(serveSwarm(swarm, 9));
    const std::vector<GeneratedFile>& files = swarm.files;

    auto run = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(run->wait(90s)) << run->output();
    EXPECT_EQ(run->exitCode(), 0) << run->output();
    EXPECT_EQ(run->lastLine(), "VOXANE is installed in " + gameDir().string()) << run->output();
    for (const auto& f : files)
        EXPECT_TRUE(readFile(gameDir() / f.path) == readFile(dir() / "seed" / f.path)) << f.path;
    EXPECT_EQ(readFile(runDir() / "VOXANE.ini"),
              "{\"downloadMode\":2,\"dir\":\"" + gameDir().string() + "\",\"dcomplete\":[\"game.torrent\"]}");
}

// In BitTorrent mode a verify rechecks the payload against the torrent file kept in the install
// folder and names the files with failing pieces; a repair lets the session fetch those pieces from
// the swarm and ends.
TEST_F(ConsoleBitTorrent, VerifyRechecksThePayloadAndRepairFetchesTheFailingPieces)
{
    Swarm swarm;
    ASSERT_NO_FATAL_FAILURE(serveSwarm(swarm, 11));
    const std::vector<GeneratedFile>& files = swarm.files;

    auto install = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(install->wait(90s)) << install->output();
    ASSERT_EQ(install->exitCode(), 0) << install->output();
    const std::string settings = readFile(runDir() / "VOXANE.ini");

    auto run = [&](const char* option) {
        std::filesystem::remove(dir() / "output.txt");
        auto process = startConsole({option});
        EXPECT_TRUE(process->wait(90s)) << process->output();
        if (process->running()) {
            // A run that hangs would hold the install folder against every later one.
            process->signal(SIGKILL);
            process->wait(10s);
        }
        return process;
    };
    auto sound = run("--verify");
    EXPECT_EQ(sound->exitCode(), 0) << sound->output();
    EXPECT_NE(sound->output().find("checked 3 files: 0 damaged"), std::string::npos) << sound->output();

    const fs::path pack1 = gameDir() / files[0].path;
    {
        std::fstream file(pack1, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1 << 20);
        file.put('!');
    }
    fs::remove(gameDir() / files[2].path);
    fs::resize_file(gameDir() / files[1].path, 1000);
    auto found = run("--verify");
    EXPECT_EQ(found->exitCode(), 1) << found->output();
    EXPECT_NE(found->output().find("content  game/Voxane/Data/pack1.bin\n"), std::string::npos) << found->output();
    EXPECT_NE(found->output().find("missing  game/Voxane/readme.txt\n"), std::string::npos) << found->output();
    EXPECT_NE(found->output().find("size     game/Voxane/Data/pack2.bin\n"), std::string::npos) << found->output();
    // A verify changes nothing.
    EXPECT_FALSE(fs::exists(gameDir() / files[2].path));
    EXPECT_EQ(fs::file_size(gameDir() / files[1].path), 1000u);

    auto repaired = run("--repair");
    EXPECT_EQ(repaired->exitCode(), 0) << repaired->output();
    for (const auto& f : files)
        EXPECT_TRUE(readFile(gameDir() / f.path) == readFile(dir() / "seed" / f.path)) << f.path;
    EXPECT_EQ(readFile(runDir() / "VOXANE.ini"), settings);
    auto after = run("--verify");
    EXPECT_EQ(after->exitCode(), 0) << after->output();
}

// The CDN as the torrent's only source (no peer is online): a Ctrl-C halfway keeps what came, and
// the next run fetches only the rest from it.
TEST_F(ConsoleBitTorrent, ACtrlCAndAResumeWithAWebSeedFetchNothingTwice)
{
    if (!Nginx::available())
        GTEST_SKIP() << "nginx is not installed";
    AnnounceTracker tracker;  // lists no peer
    ASSERT_TRUE(tracker.start());
    constexpr int pieceSize = 64 * 1024;
    const std::vector<GeneratedFile> files = {{"game/Voxane/Data/pack1.bin", 5 << 20},
                                              {"game/Voxane/Data/pack2.bin", 3 << 20},
                                              {"game/Voxane/readme.txt", 300}};
    const int64_t total = (8 << 20) + 300;
    ASSERT_TRUE(writeGeneratedFiles(dir() / "seed", files, 13));
    std::string error;
    const std::string torrent = makePrivateTorrent(dir() / "seed", "game", tracker.announceUrl(), pieceSize, error);
    ASSERT_FALSE(torrent.empty()) << error;
    // Slow enough for the stop to meet the transfer halfway.
    Nginx cdn({dir() / "seed", dir() / "nginx", false, "", "", "2m"});
    ASSERT_TRUE(cdn.start(&error)) << error;
    FileServer torrentServer;
    torrentServer.addFile("/bt/game.torrent", torrent);
    torrentServer.start();
    publisher.setConfig(
        deliveryConfig("bt", {torrentServer.url("/bt/game.torrent")}, R"(,"webSeeds":[")" + cdn.url("/") + "\"]"));
    // What the payload holds on disk so far (libtorrent writes its files sparse).
    auto onDisk = [&] {
        int64_t bytes = 0;
        for (const auto& f : files) {
            struct stat st {};
            if (::stat((gameDir() / f.path).c_str(), &st) == 0)
                bytes += static_cast<int64_t>(st.st_blocks) * 512;
        }
        return bytes;
    };
    auto first = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(waitFor([&] { return onDisk() >= total / 3 || !first->running(); }, 60s)) << first->output();
    ASSERT_TRUE(first->running()) << first->output();
    first->signal(SIGINT);
    ASSERT_TRUE(first->wait(20s)) << first->output();
    EXPECT_EQ(first->exitCode(), 128 + SIGINT) << first->output();
    ASSERT_TRUE(std::filesystem::exists(gameDir() / ".VOXANE.part"));
    // What the first run kept: the pieces its resume file claims.
    const std::string resume = readFile(gameDir() / ".VOXANE.part");
    lt::error_code ec;
    const lt::add_torrent_params kept =
        lt::read_resume_data(lt::span<const char>(resume.data(), static_cast<long>(resume.size())), ec);
    ASSERT_FALSE(ec) << ec.message();
    const lt::torrent_info ti(torrent.data(), static_cast<int>(torrent.size()));
    int keptPieces = 0;
    for (lt::piece_index_t p(0); p < ti.end_piece(); ++p)
        keptPieces += kept.have_pieces.size() > static_cast<int>(p) && kept.have_pieces.get_bit(p) ? 1 : 0;
    ASSERT_GT(keptPieces, 0) << "the stop kept nothing";
    ASSERT_LT(keptPieces, ti.num_pieces()) << "the first run was not stopped halfway";
    const size_t firstRunRequests = cdn.accessLog().size();

    auto second = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(second->wait(90s)) << second->output();
    EXPECT_EQ(second->exitCode(), 0) << second->output();
    for (const auto& f : files)
        EXPECT_TRUE(readFile(gameDir() / f.path) == readFile(dir() / "seed" / f.path)) << f.path;

    // Nothing the second run asked the CDN for lies in a piece the first run kept. (Bytes the CDN
    // had sent but the first run had not yet taken in when it stopped are lost with the stop.)
    const auto log = cdn.accessLog();
    int64_t secondRun = 0;
    for (size_t i = firstRunRequests; i < log.size(); ++i) {
        // "GET <uri> <range> <status> <bytes>"
        std::istringstream line(log[i]);
        std::string method, uri, range;
        int status = 0;
        int64_t bytes = 0;
        line >> method >> uri >> range >> status >> bytes;
        SCOPED_TRACE(log[i]);
        ASSERT_EQ(status, 206);
        const int64_t from = std::atoll(range.substr(range.find('=') + 1).c_str());
        lt::file_index_t file(-1);
        for (lt::file_index_t f(0); f < ti.files().end_file(); ++f) {
            if ("/" + ti.files().file_path(f) == uri)
                file = f;
        }
        ASSERT_NE(file, lt::file_index_t(-1));
        secondRun += bytes;
        if (bytes == 0)
            continue;
        const lt::piece_index_t first = ti.map_file(file, from, 0).piece;
        const lt::piece_index_t last = ti.map_file(file, from + bytes - 1, 0).piece;
        for (lt::piece_index_t p = first; p <= last; ++p)
            EXPECT_FALSE(kept.have_pieces.size() > static_cast<int>(p) && kept.have_pieces.get_bit(p))
                << "piece " << static_cast<int>(p) << " was fetched again";
    }
    std::printf("the first run kept %d of %d pieces; the second fetched %lld bytes for the rest\n", keptPieces,
                ti.num_pieces(), static_cast<long long>(secondRun));
    EXPECT_LE(secondRun, total - int64_t{keptPieces} * pieceSize + 4 * pieceSize);
}
