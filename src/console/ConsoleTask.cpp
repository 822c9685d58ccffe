#include "console/ConsoleTask.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "console/ConsoleOutput.h"
#include "download/CloseSequence.h"
#include "launch/LauncherState.h"

namespace {

using namespace std::chrono_literals;

constexpr long redrawNanoseconds = 100'000'000;
// After a stop the worker ends within a read or a request's poll; past this the process ends anyway.
constexpr auto stopWait = 10s;
constexpr auto pauseSettleWait = 1000ms;  // Ctrl-Z's wait for the fetches to come to rest

}  // namespace

int runBesideProgressLine(ConsoleOutput& output, const sigset_t& stopSignals, const std::function<void()>& work,
                          const char* what)
{
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        work();
        ended = true;
    });

    int signal = 0;
    const timespec tick{0, redrawNanoseconds};
    while (!ended) {
        siginfo_t info{};
        const int caught = ::sigtimedwait(&stopSignals, &info, &tick);
        // Ctrl-Z and `fg` as during an install: the worker's fetches come to rest (no request
        // stays open while the program is stopped) and go on from there; neither is a stop.
        if (caught == SIGTSTP) {
            launcherState.paused = true;
            const auto deadline = std::chrono::steady_clock::now() + pauseSettleWait;
            while (!launcherState.pauseHeld && !ended && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            output.suspendProgress();
            ::raise(SIGSTOP);
            continue;
        }
        if (caught == SIGCONT) {
            launcherState.paused = false;
            continue;
        }
        if (caught > 0 && signal == 0) {
            signal = caught;
            const auto waitForWorker = [&](std::chrono::milliseconds limit) {
                const auto deadline = std::chrono::steady_clock::now() + limit;
                while (!ended && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(10ms);
                return ended.load();
            };
            if (!runCloseSequence({}, waitForWorker, stopWait)) {
                output.endProgress(takeProgressSnapshot());
                output.release();
                std::fprintf(stderr, "VoxaneDownloader: stopped by SIG%s (%s did not end within 10 s)\n",
                             sigabbrev_np(signal), what);
                std::_Exit(128 + signal);
            }
        }
        output.updateProgress(takeProgressSnapshot());
    }
    worker.join();
    output.endProgress(takeProgressSnapshot());
    output.release();
    return signal;
}
