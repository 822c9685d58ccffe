#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ui/QtHost.h"

// The UI thread's side of the workers: it starts the startup worker, starts the download worker on
// command 110 and runs the close sequence. Every method runs on the UI thread; the host bridge it
// owns is what the workers call.
class WindowShell {
public:
    using Worker = std::function<int()>;

    // The workers default to the program's own; tests pass stand-ins.
    WindowShell();
    WindowShell(Worker startup, Worker download);
    ~WindowShell();

    QtHost& host() { return host_; }

    // Window creation: the startup worker on its own thread.
    void startStartupWorker();

    // Command 110: clears busyAnimation and starts the download worker. Ignored once closing has
    // begun or when a download worker already exists.
    void startDownload();

    // Every close request (close button, window manager, startup worker, newer copy) ends here:
    // the core's close sequence (download/CloseSequence.h: closes the file being downloaded, sets
    // stopRequested, then here releases dialogs waiting for an answer, and waits up to closeGrace
    // for the download worker), then releases the URL list and the button images and quits with 0,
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
    QtHost host_;
    Worker startup_, download_;
    std::thread startupThread_;
    std::atomic<bool> startupEnded_{false};
    std::mutex downloadLock_;
    std::condition_variable downloadDone_;
    bool downloadEnded_ = false;
    bool closing_ = false;
};
