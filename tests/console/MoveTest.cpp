#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console/ConsoleFixture.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An install made by hand: VOXANE.ini naming the folder, game files, a save of the player's, a
// symbolic link, an empty folder and an executable. No publisher is asked: a move needs none.
class Move : public ConsoleFixture {
protected:
    void makeInstall(int bigFiles = 0)
    {
        const fs::path game = gameDir();
        fs::create_directories(game / "Game" / "data");
        fs::create_directories(game / "Game" / "empty");
        fs::create_directories(game / "saves");
        writeFile(game / "Game" / "data" / "one.bin", std::string(300000, 'o'));
        writeFile(game / "Game" / "start.sh", "#!/bin/sh\n");
        fs::permissions(game / "Game" / "start.sh", fs::perms::owner_all | fs::perms::group_read);
        writeFile(game / "saves" / "slot1.sav", "progress");
        fs::create_symlink("data/one.bin", game / "Game" / "link");
        for (int i = 0; i < bigFiles; ++i)
            writeFile(game / "Game" / "data" / ("big" + std::to_string(i) + ".bin"),
                      std::string(8 << 20, static_cast<char>('a' + i)));
        writeFile(runDir() / "VOXANE.ini",
                  R"({"downloadMode":1,"dir":")" + game.string() + R"(","dcomplete":["a.zip","b.zip"]})");
    }

    std::unique_ptr<ProgramProcess> run(std::vector<std::string> args)
    {
        auto process = startConsole(std::move(args));
        EXPECT_TRUE(process->wait(120s)) << process->output();
        return process;
    }

    // Files, links (their target) and folders below root, with each file's mode and time.
    static std::map<std::string, std::string> snapshot(const fs::path& root)
    {
        std::map<std::string, std::string> tree;
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            const std::string path = item.path().lexically_relative(root).string();
            if (path == ".voxane.lock")  // a killed run's lock file is no part of the install
                continue;
            struct stat info {};
            ::lstat(item.path().c_str(), &info);
            if (item.is_symlink())
                tree[path] = "-> " + fs::read_symlink(item.path()).string();
            else if (item.is_directory())
                tree[path] = "folder";
            else
                tree[path] = std::to_string(std::hash<std::string>{}(readFile(item.path()))) + " mode " +
                             std::to_string(info.st_mode & 07777) + " time " + std::to_string(info.st_mtime);
        }
        return tree;
    }

    std::string recordedFolder() const
    {
        const std::string settings = readFile(runDir() / "VOXANE.ini");
        const auto start = settings.find("\"dir\":\"") + 7;
        return settings.substr(start, settings.find('"', start) - start);
    }
};

// On one file system the folder is renamed; VOXANE.ini names the new place and keeps its list.
TEST_F(Move, RenamesOnTheSameFileSystem)
{
    makeInstall();
    const auto before = snapshot(gameDir());
    auto moved = run({"--move-to", "elsewhere/VOXANE"});
    EXPECT_EQ(moved->exitCode(), 0) << moved->output();
    EXPECT_NE(moved->output().find("(renamed)"), std::string::npos) << moved->output();
    const fs::path target = runDir() / "elsewhere" / "VOXANE";
    EXPECT_EQ(snapshot(target), before);
    EXPECT_FALSE(fs::exists(gameDir()));
    EXPECT_EQ(recordedFolder(), target.string());
    EXPECT_NE(readFile(runDir() / "VOXANE.ini").find(R"("dcomplete":["a.zip","b.zip"])"), std::string::npos);
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.move"));
}

// Input that cannot take the install is refused with a clear word, and nothing changes.
TEST_F(Move, RefusesWhatCannotTakeTheInstall)
{
    makeInstall();
    fs::create_directories(runDir() / "full");
    writeFile(runDir() / "full" / "x", "x");
    writeFile(runDir() / "file", "x");
    struct Case {
        std::string target;
        std::string says;
    };
    for (const Case& c : std::vector<Case>{{"game/inside", "lies inside the install folder"},
                                           {"game", "the game is in"},
                                           {"game/", "the game is in"},
                                           {"full", "is not empty"},
                                           {".", "is not empty"},
                                           {"file", "is not a folder"}}) {
        const auto before = snapshot(runDir());
        auto refused = run({"--move-to", c.target});
        EXPECT_EQ(refused->exitCode(), 1) << c.target << "\n" << refused->output();
        EXPECT_NE(refused->lastLine().find(c.says), std::string::npos) << c.target << "\n" << refused->output();
        EXPECT_EQ(snapshot(runDir()), before) << c.target;
    }
    fs::remove(runDir() / "VOXANE.ini");
    auto noInstall = run({"--move-to", "new"});
    EXPECT_EQ(noInstall->exitCode(), 2) << noInstall->output();
    auto twoTasks = run({"--move-to", "new", "--uninstall"});
    EXPECT_EQ(twoTasks->exitCode(), 2) << twoTasks->output();
}

// A second file system (a tmpfs, which needs root): copied, checked and the old folder deleted;
// with too little room there, refused. CI runs as root.
class MoveAcross : public Move {
protected:
    void SetUp() override
    {
        Move::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a second file system needs root; the cross-device move is not tested";
        fs::create_directories(dir() / "other");
    }

    void mountOther(const std::string& size)
    {
        ASSERT_EQ(::mount("tmpfs", (dir() / "other").c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
            << std::strerror(errno);
        mounted_ = true;
    }

    void TearDown() override
    {
        if (mounted_)
            ::umount2((dir() / "other").c_str(), MNT_DETACH);
        Move::TearDown();
    }

private:
    bool mounted_ = false;
};

TEST_F(MoveAcross, CopiesChecksAndDeletesTheOld)
{
    mountOther("64m");
    makeInstall(2);
    const auto before = snapshot(gameDir());
    auto moved = run({"--move-to", (dir() / "other" / "VOXANE").string()});
    EXPECT_EQ(moved->exitCode(), 0) << moved->output();
    EXPECT_NE(moved->output().find("files, "), std::string::npos) << moved->output();
    EXPECT_EQ(snapshot(dir() / "other" / "VOXANE"), before);
    EXPECT_FALSE(fs::exists(gameDir()));
    EXPECT_EQ(recordedFolder(), (dir() / "other" / "VOXANE").string());
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.move"));
    EXPECT_FALSE(fs::exists(dir() / "other" / ".VOXANE.voxane-move"));
}

TEST_F(MoveAcross, RefusesAPlaceWithTooLittleRoom)
{
    mountOther("4m");
    makeInstall(1);
    const auto before = snapshot(gameDir());
    auto refused = run({"--move-to", (dir() / "other" / "VOXANE").string()});
    EXPECT_EQ(refused->exitCode(), 1) << refused->output();
    EXPECT_NE(refused->lastLine().find("not enough free space"), std::string::npos) << refused->output();
    EXPECT_EQ(snapshot(gameDir()), before);
    EXPECT_EQ(recordedFolder(), gameDir().string());
}

// A kill during the copy leaves the old install whole and named by VOXANE.ini; the next run
// clears the unfinished copy and can move again. Killed at the copy's first sign; should the
// move be through already, its end state holds instead.
TEST_F(MoveAcross, AKilledMoveLeavesTheOldInstallWhole)
{
    mountOther("256m");
    makeInstall(12);
    const auto before = snapshot(gameDir());
    const fs::path target = dir() / "other" / "VOXANE";
    auto killed = startConsole({"--move-to", target.string()});
    ASSERT_TRUE(
        waitFor([&] { return fs::exists(dir() / "other" / ".VOXANE.voxane-move") || !killed->running(); }, 60s, 1ms))
        << killed->output();
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait(10s));
    std::printf("killed %s\n", recordedFolder() == gameDir().string() ? "during the copy" : "after the switch");
    if (recordedFolder() == gameDir().string()) {
        EXPECT_EQ(snapshot(gameDir()), before);
        EXPECT_FALSE(fs::exists(target));
        auto again = run({"--move-to", target.string()});
        EXPECT_EQ(again->exitCode(), 0) << again->output();
    } else if (fs::exists(runDir() / "VOXANE.move")) {
        // Killed while the old folder was deleted: any next run finishes that.
        auto settle = run({"--move-to", target.string()});
        EXPECT_NE(settle->output().find("the game is in"), std::string::npos) << settle->output();
    }
    EXPECT_EQ(recordedFolder(), target.string());
    EXPECT_EQ(snapshot(target), before);
    EXPECT_FALSE(fs::exists(gameDir()));
    EXPECT_FALSE(fs::exists(dir() / "other" / ".VOXANE.voxane-move"));
    EXPECT_FALSE(fs::exists(runDir() / "VOXANE.move"));
}

}  // namespace
