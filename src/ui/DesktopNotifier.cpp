#include "ui/DesktopNotifier.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

namespace {

// The session bus, when one is known to be there: its address in DBUS_SESSION_BUS_ADDRESS or the
// socket of the user's session in $XDG_RUNTIME_DIR/bus. Without either, Qt's D-Bus library would
// try to start a bus of its own (autolaunch), which is no bus anyone's notifications show on.
bool sessionBusNamed()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtime && *runtime && std::filesystem::is_socket(std::string(runtime) + "/bus", ignored);
}

}  // namespace

DesktopNotifier::DesktopNotifier(QWidget* window, std::function<WindowShell::Phase()> phase)
    : QObject(window), window_(window), phase_(std::move(phase)), last_(phase_())
{
    connect(&timer_, &QTimer::timeout, this, &DesktopNotifier::poll);
    timer_.start(pollPeriodMs);
}

void DesktopNotifier::poll()
{
    const WindowShell::Phase now = phase_();
    const WindowShell::Phase before = std::exchange(last_, now);
    if (now.closing)
        return;
    std::optional<Ending> ending;
    if (before.verifying && !now.verifying) {
        if (!now.folderTaskVerifies)
            return;  // a move or an uninstall: the player asked for it and sees its own ending
        ending = now.lastVerifySound ? Ending::VerifiedSound : Ending::DamageLeft;
    } else if (!before.installComplete && now.installComplete)
        ending = Ending::Installed;
    else if (before.workerRunning && !now.workerRunning && !before.verifying && !now.installComplete)
        ending = Ending::NotInstalled;
    if (!ending)
        return;
    if (window_->isActiveWindow() && !window_->isMinimized())
        return;  // the player is looking at the window
    send(summary(), body(*ending));
}

QString DesktopNotifier::summary()
{
    return tr("LumoraOnline下載器");
}

QString DesktopNotifier::body(Ending ending)
{
    switch (ending) {
    case Ending::Installed:
        return tr("VOXANE 已安裝完成，可以開始遊戲。");
    case Ending::NotInstalled:
        return tr("VOXANE 下載未完成。");
    case Ending::VerifiedSound:
        return tr("遊戲檔案檢查完畢，檔案完好。");
    case Ending::DamageLeft:
        break;
    }
    return tr("遊戲檔案檢查完畢，仍有檔案損壞。");
}

bool DesktopNotifier::send(const QString& summary, const QString& body)
{
    if (!sessionBusNamed())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("voxane-downloader"));
    call << QCoreApplication::applicationName() << 0u << QStringLiteral("voxane-downloader") << summary << body
         << QStringList() << hints << -1;
    // Sent, not called: the answer (or the bus's error when no service is there) is never waited for.
    return bus.send(call);
}
