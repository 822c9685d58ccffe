#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ui/QtHost.h"

// The UI thread's side of the workers: it starts the startup worker, starts the download worker on
// command 110, starts a verify-and-repair from the menu and runs the close sequence. Every method
// runs on the UI thread; the host bridge it owns is what the workers call.
class WindowShell {
public:
    using Worker = std::function<int()>;

    // The workers default to the program's own; tests pass stand-ins. `verify` defaults to a
    // verify and repair of the install (runVerify).
    WindowShell();
    WindowShell(Worker startup, Worker download, Worker verify = {}, Worker uninstall = {}, Worker move = {});
    ~WindowShell();

    QtHost& host() { return host_; }

    // Window creation: the startup worker on its own thread.
    void startStartupWorker();

    // Command 110: clears busyAnimation and starts the download worker. Ignored once closing has
    // begun or when a download worker already exists.
    void startDownload();

    // The menu's verify and repair, once the install is complete (installComplete) and while no
    // verify runs or closing has begun; ignored otherwise. A BitTorrent delivery that seeds is
    // asked to end first (the verify needs the install folder it holds): the verify worker waits
    // for the download worker to end, then runs. It takes the download worker's place, so that
    // the close sequence stops and waits for it as for a download.
    void startVerify();

    // The menu's uninstall and move of the install folder: as startVerify (once the install is
    // complete, one folder task at a time, the seeding ended first), in the verify worker's place.
    // The uninstall asks first and ends with a box that says what stayed; once VOXANE.ini is gone the
    // window closes. The move asks for the new place with the folder dialog and ends with a box;
    // the install folder of the window is then the new one.
    void startUninstall();
    void startMove();

    // What the menu offers at this moment.
    struct Phase {
        bool deliveryStarted = false;  // the download worker was started: installDir and the mode are fixed
        bool bitTorrent = false;       // ... in BitTorrent mode
        bool workerRunning = false;    // a download (the seeding included) or a verify runs
        bool verifying = false;        // a verify, an uninstall or a move of the install folder runs
        bool installComplete = false;
        bool closing = false;
        bool lastVerifySound = true;     // the last verify and repair ended with every file sound
        bool folderTaskVerifies = true;  // the folder task running or last run is a verify and repair
    };
    Phase phase() const;

    // Every close request (close button, window manager, startup worker, newer copy) ends here:
    // the core's close sequence (download/CloseSequence.h: closes the file being downloaded, sets
    // stopRequested, then here releases dialogs waiting for an answer, and waits up to closeGrace
    // for the download (or verify) worker), then releases the URL list and the button images and quits with 0,
    // or, when the worker has not ended, ends the process with 1 at once, releasing nothing. A
    // second request releases nothing twice.
    void closeSequence();

    // After the event loop: returns the exit code. A startup worker that is still running (waiting
    // for the network, say) ends with the process, which then ends here without running
    // destructors under its feet.
    int finish(int exitCode);

    // How the shell leaves: the event loop's exit, and the immediate end of the process.
    std::function<void(int)> quit;
    std::function<void(int)> endProcess;

private:
    // Starts work on launcherState.downloadThread, counted in runningWorkers_; the thread that held
    // that place before (an ended or ending download) is joined by the new one first.
    void startWorker(Worker work);
    // One of the folder tasks (verify, uninstall, move) under the conditions of startVerify.
    void startFolderTask(const Worker& task);

    QtHost host_;
    Worker startup_, download_, verify_, uninstall_, move_;
    std::thread startupThread_;
    std::atomic<bool> startupEnded_{false};
    mutable std::mutex downloadLock_;
    std::condition_variable downloadDone_;
    int runningWorkers_ = 0;  // guarded by downloadLock_
    std::atomic<bool> verifying_{false};
    std::atomic<bool> lastVerifySound_{true};
    std::atomic<bool> verifyingFolder_{true};  // the folder task is a verify, not a move or an uninstall
    bool deliveryStarted_ = false;
    bool closing_ = false;
};
