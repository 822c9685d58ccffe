#include "ui/SplashMenu.h"

#include <atomic>
#include <utility>

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>
#include <QWidget>

#include "launch/LauncherState.h"

namespace {

QString limitLabel(int64_t limit)
{
    return limit == 0 ? QCoreApplication::translate("SplashMenu", "不限速")
                      : QStringLiteral("%1 MB/s").arg(limit >> 20);
}

// One radio entry per choice; a choice sets the limit at once.
QActionGroup* addLimitChoices(QMenu* menu, std::atomic<int64_t>& limit, const std::function<void()>& changed)
{
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    for (int64_t choice : SplashMenu::limitChoices) {
        QAction* action = menu->addAction(QString());
        action->setCheckable(true);
        action->setData(QVariant::fromValue<qlonglong>(choice));
        group->addAction(action);
        QObject::connect(action, &QAction::triggered, menu, [&limit, choice, changed] {
            if (limit.exchange(choice) != choice && changed)
                changed();
        });
    }
    return group;
}

// Checks the entry of the limit in force; none when it is not one of the choices (a limit written
// into the preferences file by hand).
void checkLimit(QActionGroup* group, int64_t limit)
{
    for (QAction* action : group->actions()) {
        action->setText(limitLabel(action->data().toLongLong()));
        action->setChecked(action->data().toLongLong() == limit);
    }
}

}  // namespace

SplashMenu::SplashMenu(QWidget* window, Handlers handlers)
    : QObject(window), window_(window), handlers_(std::move(handlers)), menu_(new QMenu(window))
{
    downloadMenu_ = menu_->addMenu(QString());
    downloadGroup_ = addLimitChoices(downloadMenu_, launcherState.downloadRateLimit, handlers_.onLimitsChanged);
    uploadMenu_ = menu_->addMenu(QString());
    uploadGroup_ = addLimitChoices(uploadMenu_, launcherState.uploadRateLimit, handlers_.onLimitsChanged);
    pause_ = menu_->addAction(QString());
    connect(pause_, &QAction::triggered, this, [] { launcherState.paused = !launcherState.paused; });
    menu_->addSeparator();
    verify_ = menu_->addAction(QString());
    connect(verify_, &QAction::triggered, this, [this] {
        if (handlers_.verify)
            handlers_.verify();
    });
    openFolder_ = menu_->addAction(QString());
    connect(openFolder_, &QAction::triggered, this, [this] {
        if (handlers_.openFolder)
            handlers_.openFolder();
    });
    move_ = menu_->addAction(QString());
    connect(move_, &QAction::triggered, this, [this] {
        if (handlers_.move)
            handlers_.move();
    });
    uninstall_ = menu_->addAction(QString());
    connect(uninstall_, &QAction::triggered, this, [this] {
        if (handlers_.uninstall)
            handlers_.uninstall();
    });
    menu_->addSeparator();
    // Each language is named in its own words, so that a player who cannot read the other finds it.
    languageMenu_ = menu_->addMenu(QString());
    auto* languages = new QActionGroup(languageMenu_);
    chinese_ = languageMenu_->addAction(QStringLiteral("繁體中文"));
    english_ = languageMenu_->addAction(QStringLiteral("English"));
    for (auto [action, language] :
         {std::pair{chinese_, TextLanguage::TraditionalChinese}, std::pair{english_, TextLanguage::English}}) {
        action->setCheckable(true);
        languages->addAction(action);
        connect(action, &QAction::triggered, this, [this, language = language] {
            if (textLanguage() != language && handlers_.onLanguageChosen)
                handlers_.onLanguageChosen(language);
        });
    }
    about_ = menu_->addAction(QString());
    connect(about_, &QAction::triggered, this, [this] {
        if (handlers_.about)
            handlers_.about();
    });

    // A right click anywhere; the Menu key and Shift+F10 open it at the window's upper left.
    refresh();
    window_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(window_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { popup(window_->mapToGlobal(at)); });
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
        auto* shortcut = new QShortcut(keys, window_);
        connect(shortcut, &QShortcut::activated, this, [this] { popup(window_->mapToGlobal(QPoint(24, 24))); });
    }
}

void SplashMenu::refresh()
{
    const WindowShell::Phase phase = handlers_.phase ? handlers_.phase() : WindowShell::Phase{};
    const bool open = !phase.closing;
    // Gives the popup a name on the screen, so that it can be found among the program's windows.
    menu_->setWindowTitle(tr("選單"));
    downloadMenu_->setTitle(tr("下載限速"));
    uploadMenu_->setTitle(tr("上傳限速"));
    verify_->setText(tr("檢查並修復遊戲檔案"));
    openFolder_->setText(tr("開啟安裝資料夾"));
    move_->setText(tr("移動安裝資料夾"));
    uninstall_->setText(tr("解除安裝遊戲"));
    languageMenu_->setTitle(tr("語言 (Language)"));
    about_->setText(tr("關於"));
    chinese_->setChecked(textLanguage() == TextLanguage::TraditionalChinese);
    english_->setChecked(textLanguage() == TextLanguage::English);
    checkLimit(downloadGroup_, launcherState.downloadRateLimit);
    checkLimit(uploadGroup_, launcherState.uploadRateLimit);
    // Limits may be chosen before a transfer and are kept for the next one; the upload limit
    // concerns the BitTorrent session only.
    downloadMenu_->setEnabled(open);
    uploadMenu_->setEnabled(open && phase.bitTorrent);
    // A pause in force can always be ended.
    const bool paused = launcherState.paused;
    pause_->setText(paused ? tr("繼續下載") : tr("暫停下載"));
    pause_->setEnabled(paused || (open && phase.workerRunning));
    verify_->setEnabled(open && phase.installComplete && !phase.verifying);
    openFolder_->setEnabled(open && phase.deliveryStarted);
    // Like the verify: the whole install, while no other task holds its folder.
    move_->setEnabled(open && phase.installComplete && !phase.verifying);
    uninstall_->setEnabled(open && phase.installComplete && !phase.verifying);
    about_->setEnabled(true);
}

void SplashMenu::popup(QPoint globalPosition)
{
    if (menu_->isVisible())
        return;
    refresh();
    menu_->popup(globalPosition);
}
