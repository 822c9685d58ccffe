/*
 * Rebuilds on disk the states an interrupted install move can leave, calls finishInterruptedMove
 * once for each, and checks where the install ends up. The journal, VOXANE.ini and the folders
 * present together decide between going forward to the new place and going back to the old one.
 * Each case has its own root folder, while the settings file and journal are written afresh every
 * round.
 */
#include "download/InstallMove.h"

#include <filesystem>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

class InstallMoveTest : public Sandbox {
protected:
    // The result is compared as whole text, so the other keys must survive the rewrite unchanged.
    // The folder goes in unescaped and must hold no quote or backslash.
    std::string settingsNaming(const fs::path& folder) const
    {
        return R"({"downloadMode":1,"dir":")" + folder.string() + R"(","dcomplete":["a.zip"]})";
    }
};

// Where a kill can leave a move, as the journal and the folders show it, and what the next run
// makes of it: the install whole in one place, VOXANE.ini naming that place, nothing else left.
TEST_F(InstallMoveTest, TheNextRunFinishesOrUndoesAnInterruptedMove)
{
    struct Case {
        const char* what;
        // An empty staging path in the journal marks a move by rename; otherwise it names the
        // folder being copied into.
        bool oldThere, newThere, stagingThere, renamed, settingsSwitched;
        bool endsInNew;
    };
    const Case cases[] = {
        {"journal written, nothing moved yet", true, false, false, true, false, false},
        {"renamed, VOXANE.ini not yet rewritten", false, true, false, true, false, true},
        {"copying", true, false, true, false, false, false},
        {"copied and switched, the old folder partly deleted", true, true, false, false, true, true},
    };
    for (const Case& c : cases) {
        const fs::path root = dir() / c.what;
        const fs::path from = root / "old", to = root / "new", staging = root / ".new.voxane-move";
        // Staging gets only "ga", a half-copied "game", so taking it for the install would fail
        // the content check below.
        for (const auto& [there, folder, content] :
             {std::tuple{c.oldThere, from, "game"}, {c.newThere, to, "game"}, {c.stagingThere, staging, "ga"}}) {
            if (there) {
                fs::create_directories(folder);
                writeFile(folder / "game.bin", content);
            }
        }
        writeFile("VOXANE.ini", settingsNaming(c.settingsSwitched ? to : from));
        writeFile(moveJournalPath(), R"({"from":")" + from.string() + R"(","to":")" + to.string() + R"(","staging":")" +
                                         (c.renamed ? std::string() : staging.string()) + "\"}");

        finishInterruptedMove();

        const fs::path place = c.endsInNew ? to : from;
        EXPECT_EQ(readFile("VOXANE.ini"), settingsNaming(place)) << c.what;
        EXPECT_EQ(readFile(place / "game.bin"), "game") << c.what;
        EXPECT_FALSE(fs::exists(c.endsInNew ? from : to)) << c.what;
        EXPECT_FALSE(fs::exists(staging)) << c.what;
        EXPECT_FALSE(fs::exists(moveJournalPath())) << c.what;
    }
}

}  // namespace
