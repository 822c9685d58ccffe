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

    void install()
    {
        auto run = startConsole({"--install-dir", "game"});
        ASSERT_TRUE(run->wait(90s)) << run->output();
        ASSERT_EQ(run->exitCode(), 0) << run->output();
    }

    std::unique_ptr<ProgramProcess> uninstall()
    {
        auto run = startConsole({"--uninstall", "--yes"});
        EXPECT_TRUE(run->wait(90s)) << run->output();
        return run;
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

// The piece check decides what is the game's: the file the player changed fails it and stays, as
// does the file the player added; the rest of the payload, the folders it empties, the torrent
// file, the resume file and VOXANE.ini go.
TEST_F(ConsoleBitTorrent, UninstallRemovesThePayloadThatPassesThePieceCheck)
{
    Swarm swarm;
    ASSERT_NO_FATAL_FAILURE(serveSwarm(swarm, 17));
    ASSERT_NO_FATAL_FAILURE(install());
    const fs::path pack1 = gameDir() / swarm.files[0].path;
    std::string changed = readFile(pack1);
    changed[1 << 20] = static_cast<char>(~changed[1 << 20]);
    writeFile(pack1, changed);
    fs::create_directories(gameDir() / "saves");
    writeFile(gameDir() / "saves" / "slot1.sav", "progress");
    ASSERT_TRUE(fs::exists(gameDir() / ".VOXANE.part"));

    auto done = uninstall();
    EXPECT_EQ(done->exitCode(), 0) << done->output();
    const std::string out = done->output();
    EXPECT_NE(out.find("kept     game/Voxane/Data/pack1.bin  (fails the piece check)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kept     saves/slot1.sav  (not ours)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VOXANE is uninstalled from"), std::string::npos) << out;
    const auto left = treeFiles(gameDir());
    EXPECT_EQ(left.size(), 2u) << done->output();
    EXPECT_TRUE(left.count("game/Voxane/Data/pack1.bin") && left.at("game/Voxane/Data/pack1.bin") == changed);
    EXPECT_TRUE(left.count("saves/slot1.sav") && left.at("saves/slot1.sav") == "progress");
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.ini"));
}

// Small files that share pieces, and a kill once the removal has begun. A changed file fails the
// check with every file it shares a piece with: they all stay. The next --uninstall finishes from
// the verdict of the first (checking again would fail every file beside one already removed).
TEST_F(ConsoleBitTorrent, AKilledUninstallIsFinishedByTheNextWithTheFirstVerdict)
{
    AnnounceTracker tracker;
    ASSERT_TRUE(tracker.start());
    std::vector<GeneratedFile> files;
    for (int i = 0; i < 1200; ++i)
        files.push_back({"game/pack" + std::to_string(i % 12) + "/file" + std::to_string(1000 + i) + ".bin", 6000});
    ASSERT_TRUE(writeGeneratedFiles(dir() / "seed", files, 23));
    std::string error;
    const std::string torrent = makePrivateTorrent(dir() / "seed", "game", tracker.announceUrl(), 16 << 10, error);
    ASSERT_FALSE(torrent.empty()) << error;
    LoopbackSeeder seeder(torrent, (dir() / "seed").string(), LoopbackSeeder::Options{});
    ASSERT_TRUE(seeder.waitUntilSeeding(30s, error)) << error;
    tracker.addPeer(seeder.port());
    FileServer cdn;
    cdn.addFile("/bt/game.torrent", torrent);
    cdn.start();
    publisher.setConfig(R"({"mode":"bt","url":[")" + cdn.url("/bt/game.torrent") + "\"]}");
    ASSERT_NO_FATAL_FAILURE(install());

    // The file changed in its first byte, and every file that lies in that byte's piece.
    const lt::torrent_info ti(torrent.data(), static_cast<int>(torrent.size()));
    const lt::file_storage& storage = ti.files();
    const lt::file_index_t changedIndex(600);
    const std::string changedPath = storage.file_path(changedIndex);
    std::map<std::string, std::string> stays = {{"mine.txt", "mine"}};
    const lt::piece_index_t failing = storage.map_file(changedIndex, 0, 0).piece;
    for (lt::file_index_t f(0); f < storage.end_file(); ++f) {
        const lt::piece_index_t from = storage.map_file(f, 0, 0).piece;
        const lt::piece_index_t to = storage.map_file(f, storage.file_size(f) - 1, 0).piece;
        if (from <= failing && failing <= to)
            stays[storage.file_path(f)] = readFile(gameDir() / storage.file_path(f));
    }
    ASSERT_GE(stays.size(), 3u) << "the changed file shares its first piece with another";
    std::string changed = readFile(gameDir() / changedPath);
    changed[0] = static_cast<char>(~changed[0]);
    writeFile(gameDir() / changedPath, changed);
    stays[changedPath] = changed;
    writeFile(gameDir() / "mine.txt", "mine");

    // The moment: the first file of the payload is gone (the removal follows the torrent's order).
    const fs::path firstFile = gameDir() / storage.file_path(lt::file_index_t(0));
    auto killed = startConsole({"--uninstall", "--yes"});
    const bool removing = waitFor([&] { return !fs::exists(firstFile) || !killed->running(); }, 60s, 1ms);
    ASSERT_TRUE(removing) << killed->output();
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait(10s));
    const bool midway = fs::exists(runDir() / "VOXANE.ini");
    std::printf("killed %s, %zu files left\n", midway ? "midway" : "after the end", treeFiles(gameDir()).size());
    if (midway) {
        const std::string settings = readFile(runDir() / "VOXANE.ini");
        EXPECT_EQ(settings.find("dcomplete"), std::string::npos) << settings;
        auto finished = uninstall();
        EXPECT_EQ(finished->exitCode(), 0) << finished->output();
        EXPECT_NE(finished->output().find("kept     " + changedPath + "  (fails the piece check)\n"), std::string::npos)
            << finished->output();
    }
    const auto left = treeFiles(gameDir());
    EXPECT_TRUE(left == stays) << left.size() << " files left, " << stays.size() << " expected";
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.ini"));
}
