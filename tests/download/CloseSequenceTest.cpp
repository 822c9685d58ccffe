#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/CloseSequence.h"
#include "launch/LauncherState.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using CloseSequenceTest = Sandbox;

// The steps run in their order (the file is handed over and the stop requested before the
// front-end's own step, which comes before the wait), the wait is given the grace, and its answer
// is the sequence's; without a worker nothing is waited for.
TEST_F(CloseSequenceTest, HandsOverTheFileStopsReleasesThenWaitsAtMostTheGrace)
{
    const struct {
        const char* name;
        bool worker;
        std::optional<std::chrono::milliseconds> grace;  // nullopt: the default
        bool workerEnds;
        bool result;
    } cases[] = {
        {"no worker", false, std::nullopt, false, true},
        {"a worker that ends", true, std::nullopt, true, true},
        {"a worker that does not end", true, std::nullopt, false, false},
        {"another grace", true, 10s, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcherState.resetForTesting();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_TRUE(launcherState.currentDownloadFile.adopt(fds[1]));

        std::vector<std::string> steps;
        const auto release = [&] {
            steps.push_back(std::string("release") + (launcherState.currentDownloadFile.isOpen() ? " file open" : "") +
                            (launcherState.stopRequested ? " stopped" : ""));
        };
        std::optional<std::chrono::milliseconds> waitedFor;
        WorkerWait wait;
        if (c.worker) {
            wait = [&](std::chrono::milliseconds limit) {
                steps.push_back("wait");
                waitedFor = limit;
                return c.workerEnds;
            };
        }
        const bool result = c.grace ? runCloseSequence(release, wait, *c.grace) : runCloseSequence(release, wait);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(steps, c.worker ? (std::vector<std::string>{"release stopped", "wait"})
                                  : std::vector<std::string>{"release stopped"});
        if (c.worker) {
            EXPECT_EQ(waitedFor, c.grace.value_or(3000ms));
        }
        EXPECT_FALSE(launcherState.currentDownloadFile.isOpen());
        EXPECT_TRUE(launcherState.stopRequested);
        ::close(fds[0]);
    }
    // The front-end's own step may be left out.
    launcherState.resetForTesting();
    EXPECT_TRUE(runCloseSequence({}, {}));
    EXPECT_TRUE(launcherState.stopRequested);
}

}  // namespace
