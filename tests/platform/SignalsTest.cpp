#include "platform/Signals.h"

#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <thread>

// Runs on threads of its own, so that the test runner's mask stays as it was.
TEST(Signals, BlockedSignalsWaitForSigwaitAndTheMaskIsInherited)
{
    std::thread([] {
        const sigset_t set = blockSignals({SIGUSR1, SIGUSR2});
        EXPECT_TRUE(sigismember(&set, SIGUSR1));
        EXPECT_TRUE(sigismember(&set, SIGUSR2));
        EXPECT_FALSE(sigismember(&set, SIGINT));

        bool inherited = false;
        std::thread([&] {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            inherited = sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGUSR2);
        }).join();
        EXPECT_TRUE(inherited);

        // Without the block SIGUSR2's default action would end the process.
        ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
        const timespec bound{10, 0};
        EXPECT_EQ(sigtimedwait(&set, nullptr, &bound), SIGUSR2);
    }).join();
}
