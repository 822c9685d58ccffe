#include "ui/Shell.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "launch/Preferences.h"
#include "startup/WorkingFolder.h"
#include "ui/AboutBox.h"
#include "ui/DesktopNotifier.h"
#include "ui/Language.h"
#include "ui/LeakSuppressions.h"
#include "ui/SingleInstance.h"
#include "ui/SplashMenu.h"
#include "ui/SplashState.h"
#include "ui/SplashWindow.h"
#include "ui/WindowShell.h"

VOXANE_QT_LEAK_SUPPRESSIONS

namespace {

QString windowTitle()
{
    return QCoreApplication::translate("Shell", "LumoraOnline下載器");
}

constexpr int deploymentErrorExitCode = 2;
constexpr int noDisplayExitCode = 2;
constexpr int badOptionExitCode = 2;

void explainNoDisplay(const char* why)
{
    std::fprintf(stderr,
                 "VoxaneDownloader: no display was found (%s), so the window cannot open.\n"
                 "Run it in the terminal instead: VoxaneDownloader --console [--install-dir DIR]\n"
                 "(VoxaneDownloader --console --help tells more).\n",
                 why);
}

bool environmentNames(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt ends the process (abort) when its platform cannot start, typically a display that does not
// answer. While the application is made, such an ending becomes our message and exit code.
QtMessageHandler qtDefaultHandler = nullptr;

void platformStartHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        explainNoDisplay("the window system could not be opened");
        std::fflush(stderr);
        std::_Exit(noDisplayExitCode);
    }
    if (qtDefaultHandler)
        qtDefaultHandler(type, context, message);
}

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : {16, 32, 64, 256})
        icon.addFile(QStringLiteral(":/ICON/129/%1").arg(size), QSize(size, size));
    return icon;
}

}  // namespace

int runWindow(int argc, char** argv)
{
    // Without a display (and no platform chosen) Qt would abort; say what to do instead.
    if (!environmentNames("DISPLAY") && !environmentNames("WAYLAND_DISPLAY") && !environmentNames("QT_QPA_PLATFORM")) {
        explainNoDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
        return noDisplayExitCode;
    }
    // Started from the desktop menu, whose current folder is the home folder: VOXANE.ini and the
    // logs go to the player's state folder instead.
    std::optional<TextLanguage> optionLanguage;
    if (std::string error; !languageOption(argc, argv, optionLanguage, error)) {
        std::fprintf(stderr, "VoxaneDownloader: %s\n", error.c_str());
        return badOptionExitCode;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--from-desktop")
            continue;
        if (const Outcome entered = enterWorkingFolder(userStateFolder()); !entered)
            std::fprintf(stderr, "VoxaneDownloader: %s; working in the current folder instead\n",
                         entered.reason().c_str());
    }
    qtDefaultHandler = qInstallMessageHandler(platformStartHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtDefaultHandler);
    QApplication::setApplicationName(QStringLiteral("VoxaneDownloader"));
    QApplication::setDesktopFileName(QStringLiteral("voxane-downloader"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());

    // The player's limits and language of an earlier run; a file that cannot be read leaves both
    // limits unlimited and is not written until the player chooses again. The language is --lang's,
    // else the one chosen in the menu, else the environment's.
    const std::string preferencesFile = preferencesPath();
    Preferences remembered;
    if (const auto preferences = readPreferences(preferencesFile)) {
        remembered = *preferences;
        launcherState.downloadRateLimit = preferences->downloadRateLimit;
        launcherState.uploadRateLimit = preferences->uploadRateLimit;
    }
    if (!applyLanguage(app, optionLanguage.value_or(remembered.language.value_or(languageFromEnvironment()))))
        std::fprintf(stderr, "VoxaneDownloader: Qt's translations were not found; its dialogs keep their English texts "
                             "(install qt6-translations-l10n)\n");

    if (const Outcome loaded = loadDeployment(); !loaded) {
        std::fprintf(stderr, "VoxaneDownloader: deployment settings: %s\n", loaded.reason().c_str());
        QMessageBox box(QMessageBox::Critical, windowTitle(),
                        QCoreApplication::translate("Shell", "部署設定無法使用，程序無法啟動。\n\n%1")
                            .arg(QString::fromStdString(loaded.reason())));
        box.addButton(QMessageBox::Ok)->setText(QCoreApplication::translate("Shell", "確定"));
        box.exec();
        return deploymentErrorExitCode;
    }

    SingleInstance::askRunningCopyToClose();
    setStatusText(L"Loading ");

    WindowShell shell;
    SplashWindow window([&shell] { shell.closeSequence(); });
    window.setWindowTitle(windowTitle());
    shell.host().setOwner(&window);
    launcherState.mainWindow = &shell.host();

    SingleInstance instance;
    instance.listen([&window] { window.postCloseRequest(); });

    // Window creation: the loading animation, the repaint timer and the startup worker.
    startLoadingDotsThread();
    window.startRepaintTimer();
    shell.startStartupWorker();

    if (!sizeWindowToBackground(window))
        window.postCloseRequest();
    window.tick();  // shown at the fade's first opacity, not fully opaque for a moment

    auto* aboutAlt = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Question), &window);
    auto* aboutSlash = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Slash), &window);
    for (QShortcut* shortcut : {aboutAlt, aboutSlash})
        QObject::connect(shortcut, &QShortcut::activated, &window, [&window] { showAboutBox(&window); });

    SplashMenu::Handlers handlers;
    handlers.phase = [&shell] { return shell.phase(); };
    handlers.verify = [&shell] { shell.startVerify(); };
    handlers.openFolder = [&shell] { shell.host().openFolder(launcherState.installDir); };
    handlers.move = [&shell] { shell.startMove(); };
    handlers.uninstall = [&shell] { shell.startUninstall(); };
    handlers.about = [&window] { showAboutBox(&window); };
    const auto remember = [preferencesFile, &remembered] {
        remembered.downloadRateLimit = launcherState.downloadRateLimit;
        remembered.uploadRateLimit = launcherState.uploadRateLimit;
        if (!writePreferences(preferencesFile, remembered))
            std::fprintf(stderr, "VoxaneDownloader: the preferences file %s could not be written\n",
                         preferencesFile.c_str());
    };
    handlers.onLimitsChanged = remember;
    // At once for the window's texts; a line the download shows follows at its next update.
    handlers.onLanguageChosen = [&app, &window, &remembered, remember](TextLanguage language) {
        applyLanguage(app, language);
        window.setWindowTitle(windowTitle());
        window.update();
        remembered.language = language;
        remember();
    };
    new SplashMenu(&window, std::move(handlers));
    new DesktopNotifier(&window, [&shell] { return shell.phase(); });

    window.show();
    window.repaint();
    const int exitCode = shell.finish(QApplication::exec());
    launcherState.mainWindow = nullptr;
    return exitCode;
}
