#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QWidget>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "support/Wait.h"
#include "ui/DesktopNotifier.h"
#include "ui/Language.h"

using namespace std::chrono_literals;

namespace {

// The desktop's notification service, played on a connection of its own to the session bus: it
// keeps every Notify call and answers it with an id, as a notification daemon does.
class NotificationServiceStandIn : public QDBusVirtualObject {
public:
    explicit NotificationServiceStandIn(const QString& connectionName)
        : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
    {
    }
    ~NotificationServiceStandIn() override { stop(); }

    bool start()
    {
        return connection_.isConnected() &&
               connection_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this) &&
               connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    void stop()
    {
        connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.Notifications") ||
            message.member() != QLatin1String("Notify"))
            return false;
        calls.push_back(message.arguments());
        connection.send(message.createReply(QVariantList{uint(calls.size())}));
        return true;
    }

    std::vector<QVariantList> calls;

private:
    QDBusConnection connection_;
};

// Runs the event loop until the condition holds or the bound passes.
template <typename Condition> bool processUntil(Condition condition, std::chrono::milliseconds limit = 10s)
{
    return waitFor(
        [&] {
            QApplication::processEvents();
            return condition();
        },
        limit, 5ms);
}

class DesktopNotifierTest : public SplashSandbox {
protected:
    void SetUp() override
    {
        SplashSandbox::SetUp();
        // The test command runs these tests on a private session bus (dbus-run-session); CI has no
        // other, and a skip would hide the feature going silent.
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            << "no session bus: run under dbus-run-session, as ctest does (tests/CMakeLists.txt)";
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }
};

}  // namespace

// An ending while the player looks elsewhere is said on the desktop, in the window's language; one
// they see happen in the window, or the window's own closing, is not.
TEST_F(DesktopNotifierTest, AnEndingIsSaidWhenTheWindowIsNotActive)
{
    NotificationServiceStandIn service(QStringLiteral("stand-in"));
    ASSERT_TRUE(service.start());

    QWidget window;  // never shown: not the active window
    WindowShell::Phase phase;
    phase.deliveryStarted = true;
    phase.workerRunning = true;
    DesktopNotifier notifier(&window, [&phase] { return phase; });

    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<DesktopNotifier::Ending> said;
    };
    const Step steps[] = {
        {"installed", [&] { phase.installComplete = true; }, DesktopNotifier::Ending::Installed},
        {"verify starts", [&] { phase.verifying = true; }, std::nullopt},
        {"verify ends with damage", [&] { phase.verifying = false, phase.lastVerifySound = false; },
         DesktopNotifier::Ending::DamageLeft},
        {"repair ends sound", [&] { phase.verifying = true; }, std::nullopt},
        {"", [&] { phase.verifying = false, phase.lastVerifySound = true; }, DesktopNotifier::Ending::VerifiedSound},
        {"an update starts", [&] { phase.installComplete = false; }, std::nullopt},
        {"and fails", [&] { phase.workerRunning = false; }, DesktopNotifier::Ending::NotInstalled},
        {"the window closes", [&] { phase.workerRunning = true; }, std::nullopt},
        {"", [&] { phase.closing = true, phase.workerRunning = false; }, std::nullopt},
    };
    size_t expected = 0;
    for (const Step& step : steps) {
        step.change();
        notifier.poll();
        if (step.said)
            ++expected;
        // The stand-in answers in order: the call of an ending arrives before the next step.
        ASSERT_TRUE(processUntil([&] { return service.calls.size() >= expected; })) << step.what;
        if (!step.said)
            continue;
        const QVariantList& call = service.calls.back();
        ASSERT_EQ(call.size(), 8) << step.what;
        EXPECT_EQ(call[3].toString(), DesktopNotifier::summary());
        EXPECT_EQ(call[4].toString(), DesktopNotifier::body(*step.said)) << step.what;
        EXPECT_EQ(call[7].toInt(), -1);
    }

    // A closing notifies nothing: a last ending sent outside the closing comes as the next call.
    phase = WindowShell::Phase{};
    phase.workerRunning = true;
    notifier.poll();
    phase.workerRunning = false;
    notifier.poll();
    ASSERT_TRUE(processUntil([&] { return service.calls.size() == expected + 1; }));
    EXPECT_EQ(service.calls.back()[4].toString(), DesktopNotifier::body(DesktopNotifier::Ending::NotInstalled));

    // In English, the same call in English.
    applyLanguage(qtApp(), TextLanguage::English);
    phase.workerRunning = true;
    notifier.poll();
    phase.installComplete = true;
    notifier.poll();
    ASSERT_TRUE(processUntil([&] { return service.calls.size() == expected + 2; }));
    EXPECT_EQ(service.calls.back()[4].toString(), QStringLiteral("VOXANE is installed and ready to play."));
    EXPECT_EQ(service.calls.back()[3].toString(), QStringLiteral("LumoraOnline Downloader"));
    applyLanguage(qtApp(), TextLanguage::TraditionalChinese);
}

// The player who watches the window gets no notification; one sent after it, once the window is
// left, is the only call the service sees.
TEST_F(DesktopNotifierTest, NothingWhileThePlayerWatchesTheWindow)
{
    NotificationServiceStandIn service(QStringLiteral("stand-in-watched"));
    ASSERT_TRUE(service.start());
    QWidget window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(processUntil([&] { return window.isActiveWindow(); }, 5s));
    WindowShell::Phase phase;
    phase.workerRunning = true;
    DesktopNotifier notifier(&window, [&phase] { return phase; });
    phase.installComplete = true;
    notifier.poll();

    window.showMinimized();
    ASSERT_TRUE(processUntil([&] { return window.isMinimized(); }, 5s));
    phase.verifying = true;
    notifier.poll();
    phase.verifying = false;
    notifier.poll();
    ASSERT_TRUE(processUntil([&] { return !service.calls.empty(); }));
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0][4].toString(), DesktopNotifier::body(DesktopNotifier::Ending::VerifiedSound));
}

// With no service on the bus the call goes nowhere and nothing waits for it; without a session bus
// at all nothing is sent.
TEST_F(DesktopNotifierTest, NoServiceCostsNoWait)
{
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.freedesktop.Notifications")));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(DesktopNotifier::send(QStringLiteral("s"), QStringLiteral("b")));
    QApplication::processEvents();
    // Twenty calls that no one answers return long before one call's reply timeout (25 s) would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir().string()));
    EXPECT_FALSE(DesktopNotifier::send(QStringLiteral("s"), QStringLiteral("b")));
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    if (runtime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", runtime);
}
