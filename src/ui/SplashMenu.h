#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <QObject>
#include <QPoint>

#include "common/Texts.h"
#include "ui/WindowShell.h"

class QAction;
class QActionGroup;
class QMenu;
class QWidget;

// The splash window's menu, opened by a right click anywhere on the splash, the keyboard's Menu
// key or Shift+F10: the download limit, the upload limit (BitTorrent mode), pause and continue,
// verify and repair, open the install folder, move it, uninstall the game, the language, and the
// About box. Entries that do not apply in the current phase are shown disabled, never hidden; the
// states are taken from the phase each time the menu opens, and so are the entries' texts, in the
// language in force. UI thread only.
//
// A limit choice is set in launcherState at once (the running transfer follows it within a
// fraction of a second) and then handed to onLimitsChanged, which remembers it.
class SplashMenu : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<WindowShell::Phase()> phase;
        std::function<void()> verify;
        std::function<void()> openFolder;
        std::function<void()> move;
        std::function<void()> uninstall;
        std::function<void()> about;
        std::function<void()> onLimitsChanged;
        std::function<void(TextLanguage)> onLanguageChosen;
    };

    // The limit choices in bytes per second: none, then 1, 5, 10 and 20 MB/s with MB = 1,048,576
    // bytes, the unit of the speed texts and of the terminal's "5M".
    static constexpr std::array<int64_t, 5> limitChoices = {0, 1 << 20, 5 << 20, 10 << 20, 20 << 20};

    // Adds the opening gestures to window; the menu belongs to it.
    SplashMenu(QWidget* window, Handlers handlers);

    // Sets every entry from the phase and launcherState, then shows the menu at a screen point.
    void popup(QPoint globalPosition);
    // Sets every entry's state, text and check mark from the phase and launcherState.
    void refresh();

    QMenu* menu() const { return menu_; }
    QMenu* downloadLimitMenu() const { return downloadMenu_; }
    QMenu* uploadLimitMenu() const { return uploadMenu_; }
    QAction* pauseAction() const { return pause_; }
    QAction* verifyAction() const { return verify_; }
    QAction* openFolderAction() const { return openFolder_; }
    QAction* moveAction() const { return move_; }
    QAction* uninstallAction() const { return uninstall_; }
    QAction* aboutAction() const { return about_; }
    QMenu* languageMenu() const { return languageMenu_; }

private:
    QWidget* window_;
    Handlers handlers_;
    QMenu* menu_;
    QMenu* downloadMenu_;
    QMenu* uploadMenu_;
    QActionGroup* downloadGroup_;
    QActionGroup* uploadGroup_;
    QAction* pause_;
    QAction* verify_;
    QAction* openFolder_;
    QAction* move_;
    QAction* uninstall_;
    QAction* about_;
    QMenu* languageMenu_;
    QAction* chinese_;
    QAction* english_;
};
