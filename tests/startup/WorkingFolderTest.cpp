/*
 * Checks how a per-user state folder is chosen and how the process moves into it. The first test
 * compares plain strings from userStateFolder; the others call enterWorkingFolder in a Sandbox,
 * where dir() is the current folder at the start. The current folder belongs to the whole process,
 * so a successful entry also decides where the next call starts from.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "startup/WorkingFolder.h"
#include "support/Sandbox.h"

namespace {

std::filesystem::path currentFolder()
{
    return std::filesystem::current_path();
}

}  // namespace

TEST(WorkingFolder, StateFolderFollowsXdgStateHomeElseTheHomeFolder)
{
    EXPECT_EQ(userStateFolder("/home/p/state", "/home/p"), "/home/p/state/voxane-downloader");
    EXPECT_EQ(userStateFolder("", "/home/p"), "/home/p/.local/state/voxane-downloader");
    EXPECT_EQ(userStateFolder("state", "/home/p"), "/home/p/.local/state/voxane-downloader");  // not absolute: ignored
    // With neither folder given there is nothing to build on, and the result is the empty path
    // that the last test shows enterWorkingFolder refusing.
    EXPECT_EQ(userStateFolder("", ""), "");
}

using WorkingFolderEntry = Sandbox;

// The folder is made with its missing levels and entered; a VOXANE.ini of the folder left behind
// comes along unless the new one has its own, which is never replaced.
TEST_F(WorkingFolderEntry, MakesEntersAndTakesTheSettingsFileAlongWithoutReplacingOne)
{
    const auto start = dir();
    const auto state = dir() / "home" / ".local" / "state" / "voxane-downloader";
    writeFile(start / "VOXANE.ini", "earlier");
    const Outcome entered = enterWorkingFolder(state.string());
    ASSERT_TRUE(entered.ok()) << entered.reason();
    EXPECT_EQ(currentFolder(), state);
    EXPECT_EQ(readFile(state / "VOXANE.ini"), "earlier");
    EXPECT_FALSE(std::filesystem::exists(start / "VOXANE.ini"));

    // The first entry left the process inside state, so it has to go back for start to be the
    // folder left behind again.
    ASSERT_EQ(::chdir(start.c_str()), 0);
    writeFile(start / "VOXANE.ini", "another");
    const Outcome enteredAgain = enterWorkingFolder(state.string());
    ASSERT_TRUE(enteredAgain.ok()) << enteredAgain.reason();
    EXPECT_EQ(readFile(state / "VOXANE.ini"), "earlier");
    EXPECT_EQ(readFile(start / "VOXANE.ini"), "another");
}

TEST_F(WorkingFolderEntry, AFolderThatCannotBeMadeLeavesTheCurrentFolderAndItsSettingsFile)
{
    // A plain file named state blocks the making of any folder beneath it; the loop's second case
    // is the empty path.
    writeFile(dir() / "state", "a file where the folder belongs");
    writeFile(dir() / "VOXANE.ini", "kept");
    for (const std::string& folder : {(dir() / "state" / "voxane-downloader").string(), std::string()}) {
        const Outcome entered = enterWorkingFolder(folder);
        EXPECT_FALSE(entered.ok()) << folder;
        EXPECT_FALSE(entered.reason().empty());
        EXPECT_EQ(currentFolder(), dir());
        EXPECT_EQ(readFile(dir() / "VOXANE.ini"), "kept");
    }
}
