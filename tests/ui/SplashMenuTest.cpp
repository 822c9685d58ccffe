#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QWidget>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "launch/LauncherState.h"
#include "ui/SplashMenu.h"

namespace {

QAction* entry(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

class SplashMenuTest : public SplashSandbox {
protected:
    SplashMenu::Handlers handlers()
    {
        SplashMenu::Handlers h;
        h.phase = [this] { return phase; };
        h.verify = [this] { ++verifies; };
        h.openFolder = [this] { ++folders; };
        h.onLimitsChanged = [this] { ++limitChanges; };
        return h;
    }

    QWidget window;
    WindowShell::Phase phase;
    int verifies = 0, folders = 0, limitChanges = 0;
};

// The limit entries: the five choices in each submenu, the one in force checked; a choice sets
// the limit at once and is handed on to be remembered, choosing it again changes nothing.
TEST_F(SplashMenuTest, LimitChoicesSetTheLimitAtOnceAndAreHandedOn)
{
    SplashMenu menu(&window, handlers());
    launcherState.uploadRateLimit = 777777;  // from a file edited by hand: no entry checked
    menu.refresh();
    QMenu* down = menu.downloadLimitMenu();
    ASSERT_EQ(down->actions().size(), 5);
    EXPECT_EQ(down->actions().front()->text(), QStringLiteral("不限速"));
    EXPECT_TRUE(down->actions().front()->isChecked());
    for (QAction* action : menu.uploadLimitMenu()->actions())
        EXPECT_FALSE(action->isChecked());

    entry(down, QStringLiteral("10 MB/s"))->trigger();
    EXPECT_EQ(launcherState.downloadRateLimit, 10 << 20);
    EXPECT_EQ(limitChanges, 1);
    entry(down, QStringLiteral("10 MB/s"))->trigger();
    EXPECT_EQ(limitChanges, 1);
    entry(menu.uploadLimitMenu(), QStringLiteral("1 MB/s"))->trigger();
    EXPECT_EQ(launcherState.uploadRateLimit, 1 << 20);
    EXPECT_EQ(limitChanges, 2);
    menu.refresh();
    EXPECT_TRUE(entry(down, QStringLiteral("10 MB/s"))->isChecked());
    EXPECT_FALSE(down->actions().front()->isChecked());
}

// One pause entry whose text follows the state; a pause in force can be ended in any phase.
TEST_F(SplashMenuTest, PauseEntryFollowsTheStateAndCanAlwaysEndAPause)
{
    SplashMenu menu(&window, handlers());
    phase.deliveryStarted = phase.workerRunning = true;
    menu.refresh();
    ASSERT_TRUE(menu.pauseAction()->isEnabled());
    EXPECT_EQ(menu.pauseAction()->text(), QStringLiteral("暫停下載"));
    menu.pauseAction()->trigger();
    EXPECT_TRUE(launcherState.paused);

    phase.workerRunning = false;  // the transfer ended while paused
    menu.refresh();
    EXPECT_EQ(menu.pauseAction()->text(), QStringLiteral("繼續下載"));
    EXPECT_TRUE(menu.pauseAction()->isEnabled());
    menu.pauseAction()->trigger();
    EXPECT_FALSE(launcherState.paused);
    menu.refresh();
    EXPECT_FALSE(menu.pauseAction()->isEnabled());
}

// Which entries apply in which phase; the rest stay in the menu, disabled.
TEST_F(SplashMenuTest, EntriesFollowThePhase)
{
    SplashMenu menu(&window, handlers());
    struct Case {
        const char* what;
        WindowShell::Phase phase;
        bool upload, pause, verify, folder;
    };
    WindowShell::Phase seeding;
    seeding.deliveryStarted = seeding.bitTorrent = seeding.workerRunning = seeding.installComplete = true;
    WindowShell::Phase verifying = seeding;
    verifying.verifying = true;
    WindowShell::Phase closing = seeding;
    closing.closing = true;
    const Case cases[] = {
        {"loading", {}, false, false, false, false},
        {"HTTP download", {true, false, true, false, false, false}, false, true, false, true},
        {"HTTP done", {true, false, false, false, true, false}, false, false, true, true},
        {"BitTorrent seeding", seeding, true, true, true, true},
        {"verifying", verifying, true, true, false, true},
        {"closing", closing, false, false, false, false},
    };
    for (const Case& c : cases) {
        phase = c.phase;
        menu.refresh();
        EXPECT_EQ(menu.downloadLimitMenu()->menuAction()->isEnabled(), !c.phase.closing) << c.what;
        EXPECT_EQ(menu.uploadLimitMenu()->menuAction()->isEnabled(), c.upload) << c.what;
        EXPECT_EQ(menu.pauseAction()->isEnabled(), c.pause) << c.what;
        EXPECT_EQ(menu.verifyAction()->isEnabled(), c.verify) << c.what;
        EXPECT_EQ(menu.openFolderAction()->isEnabled(), c.folder) << c.what;
        // Moving and uninstalling need the whole install and its folder, as the verify does.
        EXPECT_EQ(menu.moveAction()->isEnabled(), c.verify) << c.what;
        EXPECT_EQ(menu.uninstallAction()->isEnabled(), c.verify) << c.what;
        EXPECT_TRUE(menu.aboutAction()->isEnabled()) << c.what;
        EXPECT_TRUE(menu.languageMenu()->menuAction()->isEnabled()) << c.what;
        EXPECT_EQ(menu.menu()->actions().size(), 11) << c.what;  // nothing hidden (two separators)
    }
    menu.verifyAction()->trigger();  // disabled while closing: nothing happens
    EXPECT_EQ(verifies, 0);
    phase = seeding;
    menu.refresh();
    menu.verifyAction()->trigger();
    menu.openFolderAction()->trigger();
    EXPECT_EQ(verifies, 1);
    EXPECT_EQ(folders, 1);
}

// The language entries name each language in its own words, mark the one in force and hand a new
// choice on; the language in force chosen again changes nothing.
TEST_F(SplashMenuTest, LanguageEntriesHandOnANewChoice)
{
    std::vector<TextLanguage> chosen;
    SplashMenu::Handlers h = handlers();
    h.onLanguageChosen = [&chosen](TextLanguage language) { chosen.push_back(language); };
    SplashMenu menu(&window, h);
    menu.refresh();
    const QList<QAction*> entries = menu.languageMenu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("繁體中文"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("English"));
    EXPECT_TRUE(entries[0]->isChecked());
    entries[0]->trigger();
    EXPECT_TRUE(chosen.empty());
    entries[1]->trigger();
    EXPECT_EQ(chosen, std::vector<TextLanguage>{TextLanguage::English});
}

}  // namespace
