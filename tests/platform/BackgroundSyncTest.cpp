#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/BackgroundSync.h"
#include "support/Sandbox.h"

using BackgroundSyncTest = Sandbox;

namespace {

// Waits up to five seconds for the count of syncs to reach at least `count`.
bool syncsReach(const BackgroundSync& writeback, uint64_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (writeback.syncs() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return writeback.syncs() >= count;
}

}  // namespace

TEST_F(BackgroundSyncTest, SyncsOncePerStepReportedByAnyThread)
{
    const int folder = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        BackgroundSync writeback(folder, 1000);
        ::close(folder);  // the instance keeps a handle of its own
        writeback.written(999);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(writeback.syncs(), 0u) << "below the step nothing is synced";

        // Four threads report 250 steps' worth together; syncs that come while one runs are
        // merged, so there is at least one and never more than one per step.
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&] {
                for (int i = 0; i < 250; ++i)
                    writeback.written(250);
            });
        for (auto& writer : writers)
            writer.join();
        EXPECT_TRUE(syncsReach(writeback, 1));
        EXPECT_LE(writeback.syncs(), 250u);
    }  // ends without waiting for anything more than a sync under way
}

TEST_F(BackgroundSyncTest, WithoutAFolderItDoesNothing)
{
    BackgroundSync writeback(-1, 1);
    writeback.written(1 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(writeback.syncs(), 0u);
}
