#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>

#include "ui/WindowShell.h"

class QWidget;

// A word on the desktop when an install, an update or a verify and repair ends while the player
// looks elsewhere (the window minimised or not the active one): a notification through the
// freedesktop notification service on the session bus. UI thread only.
//
// The ends are read from the shell's phase a few times a second: the install becoming complete
// (an update is an install run again), a delivery that ended without it (not while closing), and
// a verify that ended, sound or not.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class Ending { Installed, NotInstalled, VerifiedSound, DamageLeft };

    DesktopNotifier(QWidget* window, std::function<WindowShell::Phase()> phase);

    // The phase is read again now (the timer does it every pollPeriodMs).
    void poll();
    static constexpr int pollPeriodMs = 250;

    // The notification's texts for an ending, in the language in force.
    static QString summary();
    static QString body(Ending ending);

    // Sends the notification without waiting for an answer: false when there is no session bus to
    // send it on. Nothing tells whether a service took it; none answering costs nothing.
    static bool send(const QString& summary, const QString& body);

private:
    QWidget* window_;
    std::function<WindowShell::Phase()> phase_;
    WindowShell::Phase last_;
    QTimer timer_;
};
