/*
 * Drives QtHost with real Qt widgets, the test thread standing in for the UI thread. The dialog
 * tests call the host from a std::async worker, where the call blocks until it has an answer,
 * while runUntil turns the event loop and its tick callback plays the user: it finds the open
 * dialog, checks it and presses a button. The answer comes back through the worker's future. The
 * loop has to run before the future's get() is called, because a UI thread blocked in get() could
 * not serve the dialog the worker waits for. Posted callbacks are checked through counters in the
 * fixture.
 */
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QTranslator>
#include <QWidget>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/Language.h"
#include "ui/QtHost.h"

using namespace std::chrono_literals;

namespace {

class QtHostTest : public SplashSandbox {
protected:
    void SetUp() override
    {
        SplashSandbox::SetUp();
        owner.resize(600, 400);
        owner.show();
        host.setOwner(&owner);
    }

    // Runs the UI thread's event loop until done() holds, for at most thirty seconds; onTick runs
    // every 10 ms meanwhile, as the repaint timer would.
    bool runUntil(const std::function<bool()>& done, const std::function<void()>& onTick = {})
    {
        QEventLoop loop;
        QTimer tick;
        // A dialog may run an event loop of its own inside this one; the timer fires there too, so
        // ticks still reach a modal dialog. done() is asked after onTick, so the tick that brings
        // about the answer can also be the one that ends the loop.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            ++ticks;
            if (onTick)
                onTick();
            if (done())
                loop.quit();
        });
        tick.start(10);
        // The loop object is the receiver, so a timeout still pending when runUntil returns is
        // dropped with it.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        // Asked again because the loop also ends on the timeout: false here means that time ran
        // out. done() is thus called after it has held and must be repeatable; the tests use
        // wait_for(0s), which unlike get() leaves the result in the future.
        return done();
    }

    // Members are destroyed in reverse order, so owner, the counters and the thread id must stay
    // declared before host: it was handed owner in SetUp, and its callbacks write the others.
    QWidget owner;
    std::atomic<int> startPosts{0}, closePosts{0};
    std::thread::id callbackThread;
    QtHost host{[this] {
                    ++startPosts;
                    callbackThread = std::this_thread::get_id();
                },
                [this] {
                    ++closePosts;
                    callbackThread = std::this_thread::get_id();
                }};
    int ticks = 0;
};

QAbstractButton* buttonLabelled(QMessageBox* box, const QString& text)
{
    // Compares the whole text, including the & that marks the shortcut key. Null when no button
    // has that text.
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

TEST_F(QtHostTest, MessageBoxBlocksTheWorkerWhileTheUiThreadRuns)
{
    struct Case {
        Host::Buttons buttons;
        QString press;
        Host::Answer answer;
    };
    const Case cases[] = {
        {Host::Buttons::YesNo, QStringLiteral("否(&N)"), Host::Answer::No},
        {Host::Buttons::YesNo, QStringLiteral("是(&Y)"), Host::Answer::Yes},
        {Host::Buttons::Ok, QStringLiteral("確定"), Host::Answer::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.press.toStdString());
        // The lambda holds references to c and host. The future's destructor waits for the worker,
        // so both outlive the call even if an assertion leaves the test early.
        auto answer = std::async(std::launch::async, [&] {
            return host.showMessage(Host::Question::InstallFolder, L"請先選擇遊戲下載安裝路徑", L"安裝路徑選擇",
                                    c.buttons, Host::Icon::Information);
        });
        QMessageBox* shown = nullptr;
        int ticksWhileShown = 0;
        ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; },
                             [&] {
                                 auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                                 if (!box)
                                     return;
                                 // Remembers the box already checked, so its texts are compared
                                 // once and not on each tick.
                                 if (box != shown) {
                                     shown = box;
                                     EXPECT_EQ(box->windowTitle(), QStringLiteral("安裝路徑選擇"));
                                     EXPECT_EQ(box->text(), QStringLiteral("請先選擇遊戲下載安裝路徑"));
                                     EXPECT_EQ(box->parentWidget(), &owner);
                                     EXPECT_EQ(box->buttons().size(), c.buttons == Host::Buttons::YesNo ? 2 : 1);
                                 }
                                 // The box has been up for a while and the worker still waits.
                                 if (++ticksWhileShown == 5) {
                                     EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
                                     QAbstractButton* b = buttonLabelled(box, c.press);
                                     ASSERT_NE(b, nullptr);
                                     b->click();
                                 }
                             }));
        EXPECT_EQ(answer.get(), c.answer);
        EXPECT_GE(ticksWhileShown, 5);
    }
}

// A closing host answers in the user's place: No for a Yes/No box, Ok for an Ok box and an empty
// path for the folder dialog.
TEST_F(QtHostTest, ClosingReleasesAWaitingWorkerAndRefusesLaterDialogs)
{
    auto answer = std::async(std::launch::async, [&] {
        return host.showMessage(Host::Question::TooLittleSpace, L"您要重新選則下載安裝目錄嗎？", L"提醒",
                                Host::Buttons::YesNo, Host::Icon::Warning);
    });
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; },
                         [&] {
                             if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                                 host.beginClosing();  // e.g. a newer copy asked this one to close
                                 // This wait blocks the UI thread, so the worker must be released
                                 // by beginClosing itself and not by an event that the loop would
                                 // still have to deliver.
                                 EXPECT_EQ(answer.wait_for(2s), std::future_status::ready);  // with the box still up
                                 box->close();
                             }
                         }));
    EXPECT_EQ(answer.get(), Host::Answer::No);

    const auto start = std::chrono::steady_clock::now();
    // These calls come from the UI thread, with no tick running to press a button; the time limit
    // below shows that neither waited for one.
    EXPECT_EQ(host.showMessage(Host::Question::RequestFailed, L"Error 7 has occurred.", L"Error", Host::Buttons::Ok,
                               Host::Icon::Error),
              Host::Answer::Ok);
    EXPECT_EQ(host.chooseFolder(L"請選擇下載安裝路徑...", L"", L""), L"");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The open folder dialog, found among the top-level widgets (it need not be the active one on a
// display without a window manager).
static QFileDialog* openFolderDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // A closed dialog stays among the top-level widgets until it is deleted, hence the
        // visibility test.
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// The dialog opens in its start folder (made when missing) with the proposed new folder in its
// name field, in the program's language; accepted as it is, it answers with that folder, which it
// does not make (the caller does). A start that is no absolute path opens at home.
TEST_F(QtHostTest, FolderDialogOffersANewFolderInTheProgramsLanguage)
{
    // Copies the default locale before applyLanguage, to be put back at the end.
    const QLocale previousLocale;
    ASSERT_TRUE(applyLanguage(qtApp(), TextLanguage::TraditionalChinese))
        << "Qt's translations (qt6-translations-l10n)";
    const QByteArray previousHome = qgetenv("HOME");
    // QDir::homePath() reads HOME on Unix, so this must come before the case list below, whose
    // second entry expects the sandbox folder as home.
    qputenv("HOME", dir().string().c_str());
    const QString games = QDir(QString::fromStdString(dir().string())).filePath(QStringLiteral("Games"));
    struct Case {
        std::wstring start;
        QString shownAt;
    };
    for (const Case& c : {Case{games.toStdWString(), games}, Case{L"C:\\", QDir::homePath()}}) {
        SCOPED_TRACE(c.shownAt.toStdString());
        auto folder = std::async(std::launch::async,
                                 [&] { return host.chooseFolder(L"請選擇下載安裝路徑...", c.start, L"VOXANE"); });
        bool checked = false;
        const bool answered = runUntil(
            [&] { return folder.wait_for(0s) == std::future_status::ready; },
            [&] {
                auto* dialog = openFolderDialog();
                if (!dialog || checked)
                    return;
                // The button takes the new folder as Enter does.
                auto* buttons = dialog->findChild<QDialogButtonBox*>();
                // The dialog can be visible before its button is ready; this tick then leaves and
                // a later one tries again.
                auto* choose = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
                if (!choose || !choose->isEnabled())
                    return;
                checked = true;
                EXPECT_EQ(dialog->windowTitle(), QStringLiteral("請選擇下載安裝路徑..."));
                // Canonical paths resolve symbolic links, so a sandbox reached through a link
                // still compares equal.
                EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(c.shownAt).canonicalPath());
                EXPECT_EQ(dialog->selectedFiles(), QStringList{QDir(c.shownAt).filePath(QStringLiteral("VOXANE"))});
                // Qt's own words are the program's language, not English.
                for (auto* box : dialog->findChildren<QDialogButtonBox*>())
                    for (auto* button : box->buttons())
                        EXPECT_TRUE(
                            button->text().contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))))
                            << button->text().toStdString();
                choose->click();
            });
        // Without an answer the worker is still inside chooseFolder, and leaving the test would
        // block in the future's destructor. Rejecting the dialog lets the worker finish before the
        // assertion below ends the test.
        if (!answered)
            runUntil([&] { return folder.wait_for(0s) == std::future_status::ready; },
                     [] {
                         if (auto* dialog = openFolderDialog())
                             dialog->reject();
                     });
        ASSERT_TRUE(answered) << "the proposed folder was refused";
        EXPECT_EQ(QString::fromStdWString(folder.get()), QDir(c.shownAt).filePath(QStringLiteral("VOXANE")));
        EXPECT_FALSE(QFileInfo::exists(QDir(c.shownAt).filePath(QStringLiteral("VOXANE"))));
    }
    EXPECT_TRUE(QFileInfo(games).isDir());

    auto cancelled =
        std::async(std::launch::async, [&] { return host.chooseFolder(L"請選擇下載安裝路徑...", L"", L"VOXANE"); });
    runUntil([&] { return cancelled.wait_for(0s) == std::future_status::ready; },
             [] {
                 if (auto* dialog = openFolderDialog())
                     dialog->reject();
             });
    // Checked before get(), which would block the UI thread if the worker were still waiting.
    ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), L"");
    qputenv("HOME", previousHome);
    // HOME, the translators and the default locale belong to the whole process, so tests run later
    // would inherit them.
    for (auto* translator : qtApp().findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    QLocale::setDefault(previousLocale);
}

TEST_F(QtHostTest, PostsRunLaterOnTheUiThread)
{
    std::thread worker([&] {
        host.postStartDownload();
        host.postClose();
    });
    // Joined before any loop runs: a post that waited for the UI thread would hang here, and one
    // that ran its callback directly would already show in startPosts.
    worker.join();
    EXPECT_EQ(startPosts, 0);  // nothing runs before the event loop does
    ASSERT_TRUE(runUntil([&] { return startPosts == 1 && closePosts == 1; }));
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
}

}  // namespace
