#include <signal.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/ConsoleFixture.h"
#include "support/Nginx.h"
#include "support/Wait.h"
#include "support/ZipArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A game in two archives served by a real nginx; the second archive's two.txt replaces the first's.
class Uninstall : public ConsoleCdnFixture {
protected:
    void SetUp() override
    {
        ConsoleCdnFixture::SetUp();
        fs::create_directories(dir() / "content");
    }

    void serve(const std::vector<std::pair<std::string, ZipFiles>>& archives)
    {
        for (const auto& [name, files] : archives)
            ASSERT_TRUE(makeZipArchive(dir() / "content" / name, files));
        cdn = startCdn(dir() / "content");
        ASSERT_TRUE(cdn);
        std::vector<std::string> names;
        for (const auto& [name, files] : archives)
            names.push_back(name);
        configureCdn(*cdn, names);
    }

    void serveGame()
    {
        serve({{"a.zip",
                {{"Game/data/one.bin", std::string(300000, 'o')},
                 {"Game/data/two.txt", "first two"},
                 {"Game/readme.txt", "read me"},
                 {"Game/extra/three.bin", std::string(5000, '3')}}},
               {"b.zip", {{"Game/data/two.txt", "second two"}, {"Game/deep/er/four.txt", "four"}}}});
    }

    std::unique_ptr<ProgramProcess> run(std::vector<std::string> args)
    {
        auto process = startConsole(std::move(args));
        EXPECT_TRUE(process->wait(120s)) << process->output();
        return process;
    }

    void install()
    {
        auto process = run({"--install-dir", "game"});
        ASSERT_EQ(process->exitCode(), 0) << process->output();
    }

    static uint32_t crcOf(const std::string& data)
    {
        return static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    }

    std::unique_ptr<Nginx> cdn;
};

// Exactly the files as the archives put them go, with the folders this empties; the player's own
// files and the changed one stay and are listed; the lock, the partial download and VOXANE.ini go.
// Without --yes and nobody at a terminal to ask, nothing changes.
TEST_F(Uninstall, RemovesWhatIsAsInstalledAndListsWhatStays)
{
    serveGame();
    install();
    const fs::path game = gameDir() / "Game";
    writeFile(game / "readme.txt", "read me, edited");  // changed by the player
    fs::remove(game / "extra" / "three.bin");           // gone already: no concern, its folder goes
    writeFile(game / "data" / "mod.txt", "a mod");
    fs::create_directories(gameDir() / "saves");
    writeFile(gameDir() / "saves" / "slot1.sav", "progress");
    writeFile(gameDir() / ".voxane-extract-c.zip.download", "partial");

    auto unanswered = run({"--uninstall"});
    EXPECT_EQ(unanswered->exitCode(), 1) << unanswered->output();
    EXPECT_NE(unanswered->output().find("--yes answers Yes"), std::string::npos) << unanswered->output();
    EXPECT_TRUE(fs::exists(game / "data" / "one.bin"));
    EXPECT_TRUE(fs::exists(runDir() / "VOXANE.ini"));

    auto done = run({"--uninstall", "--yes"});
    EXPECT_EQ(done->exitCode(), 0) << done->output();
    const std::string out = done->output();
    EXPECT_NE(out.find("kept     Game/readme.txt  (changed)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kept     Game/data/mod.txt  (not ours)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kept     saves/slot1.sav  (not ours)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VOXANE is uninstalled from"), std::string::npos) << out;
    EXPECT_EQ(treeFiles(gameDir()), (std::map<std::string, std::string>{{"Game/readme.txt", "read me, edited"},
                                                                        {"Game/data/mod.txt", "a mod"},
                                                                        {"saves/slot1.sav", "progress"}}));
    EXPECT_FALSE(fs::exists(game / "extra"));
    EXPECT_FALSE(fs::exists(game / "deep"));
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.ini"));

    auto again = run({"--uninstall", "--yes"});
    EXPECT_EQ(again->exitCode(), 2) << again->output();
}

// On a terminal the uninstall asks, and only a yes answers Yes: a no and the end of input
// (Ctrl-D) leave every file and VOXANE.ini as they were.
TEST_F(Uninstall, AsksOnATerminal)
{
    serveGame();
    install();
    const auto before = treeFiles(gameDir());
    const std::string settings = readFile(runDir() / "VOXANE.ini");
    struct Case {
        const char* typed;
        int exitCode;
        const char* says;
    };
    for (const Case& c :
         {Case{"n\n", 1, "not uninstalled: the answer was No"}, Case{"\x04", 1, "not uninstalled: the answer was No"},
          Case{"y\n", 0, "VOXANE is uninstalled from"}}) {
        SCOPED_TRACE(c.typed);
        fs::remove(dir() / "output.txt");
        auto process = startConsole({"--uninstall"}, true);
        ASSERT_TRUE(waitFor([&] { return process->output().find("[y/N] ") != std::string::npos; }, 60s))
            << process->output();
        ASSERT_TRUE(process->type(c.typed));
        ASSERT_TRUE(process->wait(120s)) << process->output();
        EXPECT_EQ(process->exitCode(), c.exitCode) << process->output();
        EXPECT_NE(process->output().find(c.says), std::string::npos) << process->output();
        if (c.exitCode != 0) {
            EXPECT_EQ(treeFiles(gameDir()), before);
            EXPECT_EQ(readFile(runDir() / "VOXANE.ini"), settings);
        }
    }
    EXPECT_FALSE(fs::exists(gameDir()));
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.ini"));
}

// With nothing of the player's left, the install folder itself goes. A file of the first archive
// that the second one replaced counts as changed only when it differs from the second's.
TEST_F(Uninstall, AnUntouchedInstallLeavesNothing)
{
    serveGame();
    install();
    auto done = run({"--uninstall", "--yes"});
    EXPECT_EQ(done->exitCode(), 0) << done->output();
    EXPECT_FALSE(fs::exists(gameDir())) << done->output();
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.ini"));
}

// An archive's directory that cannot be read (the CDN lost it) removes nothing and keeps
// VOXANE.ini: a guess would take the player's files or leave ours for ever. The folder is one a
// version without the install record made.
TEST_F(Uninstall, AnUnreadableDirectoryRemovesNothing)
{
    serveGame();
    install();
    ASSERT_TRUE(fs::remove(gameDir() / ".voxane-extract-installed.json"));
    const auto before = treeFiles(gameDir());
    const std::string settings = readFile(runDir() / "VOXANE.ini");
    fs::remove(dir() / "content" / "b.zip");
    auto failed = run({"--uninstall", "--yes"});
    EXPECT_EQ(failed->exitCode(), 1) << failed->output();
    EXPECT_NE(failed->output().find("nothing was removed"), std::string::npos) << failed->output();
    EXPECT_EQ(treeFiles(gameDir()), before);
    EXPECT_EQ(readFile(runDir() / "VOXANE.ini"), settings);
}

// With the install record, the archives' directories are not needed: the CDN may be gone. The
// record's word decides: a file it lists with other bytes than the disk's stays.
TEST_F(Uninstall, TheInstallRecordServesWithoutTheCdn)
{
    serveGame();
    install();
    writeFile(
        gameDir() / ".voxane-extract-installed.json",
        R"({"version":1,"archives":{"a.zip":[{"name":"Game/data/one.bin","size":300000,"crc32":)" +
            std::to_string(crcOf(std::string(300000, 'o'))) +
            R"(},{"name":"Game/readme.txt","size":7,"crc32":1}],"b.zip":[{"name":"Game/deep/er/four.txt","size":4,"crc32":)" +
            std::to_string(crcOf("four")) + "}]}}");
    fs::remove_all(dir() / "content");
    auto done = run({"--uninstall", "--yes"});
    EXPECT_EQ(done->exitCode(), 0) << done->output();
    EXPECT_NE(done->output().find("kept     Game/readme.txt  (changed)\n"), std::string::npos) << done->output();
    // Files the record does not name are not the game's in its eyes.
    EXPECT_EQ(treeFiles(gameDir()),
              (std::map<std::string, std::string>{{"Game/data/two.txt", "second two"},
                                                  {"Game/extra/three.bin", std::string(5000, '3')},
                                                  {"Game/readme.txt", "read me"}}));
    EXPECT_FALSE(fs::exists(gameDir() / "Game" / "deep"));
}

// A kill at any moment after the removal began: VOXANE.ini no longer says the install is complete
// (a half-removed folder is never taken for a whole one), and the next --uninstall finishes it. The
// moment is the first sign of the removal; should the run be through already, the end state holds
// as well.
TEST_F(Uninstall, AKilledUninstallIsFinishedByTheNext)
{
    ZipFiles files;
    for (int i = 0; i < 400; ++i)
        files.push_back({"Game/pack" + std::to_string(i % 8) + "/file" + std::to_string(i) + ".bin",
                         std::string(64 << 10, static_cast<char>('a' + i % 26))});
    serve({{"a.zip", files}});
    install();
    writeFile(gameDir() / "mine.txt", "mine");

    auto killed = startConsole({"--uninstall", "--yes"});
    const bool removing = waitFor(
        [&] {
            const std::string settings = readFile(runDir() / "VOXANE.ini");
            return settings.find("\"uninstall\"") != std::string::npos || !killed->running();
        },
        60s, 1ms);
    ASSERT_TRUE(removing) << killed->output();
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait(10s));
    std::printf("killed %s\n", fs::exists(runDir() / "VOXANE.ini") ? "midway" : "after the end");
    if (fs::exists(runDir() / "VOXANE.ini")) {
        const std::string settings = readFile(runDir() / "VOXANE.ini");
        EXPECT_EQ(settings.find("dcomplete"), std::string::npos) << settings;
        EXPECT_NE(settings.find("\"uninstall\":[\"a.zip\"]"), std::string::npos) << settings;
        auto finished = run({"--uninstall", "--yes"});
        EXPECT_EQ(finished->exitCode(), 0) << finished->output();
    }
    EXPECT_EQ(treeFiles(gameDir()), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.ini"));
    EXPECT_EQ(std::distance(fs::directory_iterator(gameDir()), fs::directory_iterator()), 1);
}

}  // namespace
