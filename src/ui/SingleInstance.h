#pragma once

#include <functional>

#include <QString>

class QLocalServer;

// One running copy per user. A starting copy asks the running one to close (which then runs its
// close sequence, as for its close button) and takes over without waiting for it to end.
//
// The meeting point is a local socket named after the program in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a per-user name in the temporary folder), reachable by the user only.
class SingleInstance {
public:
    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    static QString socketPath();

    // Asks a running copy, if any, to close. Returns true when one took the request.
    static bool askRunningCopyToClose();

    // UI thread: listens for close requests of newer copies; onCloseRequest runs on the UI thread.
    // False when the socket cannot be created (the program runs on without it).
    bool listen(const std::function<void()>& onCloseRequest);

private:
    QLocalServer* server_ = nullptr;
    unsigned long long device_ = 0, inode_ = 0;
};
