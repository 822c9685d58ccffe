#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/InstallLock.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using InstallLockTest = Sandbox;
using Result = InstallLock::Result;

// Two holders exclude each other even within one process; letting go lets the other in and
// removes the lock file; a lock file found in the folder (a killed holder's) is used as it is.
TEST_F(InstallLockTest, OneHolderAtATime)
{
    const std::string folder = dir().string();
    const fs::path file = dir() / InstallLock::fileName;
    InstallLock first, second;
    EXPECT_EQ(first.tryHold(folder), Result::Held);
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(second.tryHold(folder), Result::Busy);
    EXPECT_FALSE(second.held());

    first.release();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(second.tryHold(folder + "/"), Result::Held);
    EXPECT_EQ(first.tryHold(folder), Result::Busy);
    second.release();

    writeFile(file, "left behind");
    {
        InstallLock third;
        EXPECT_EQ(third.tryHold(folder), Result::Held);
        EXPECT_EQ(first.tryHold(folder), Result::Busy);
    }  // the destructor lets go
    EXPECT_EQ(first.tryHold(folder), Result::Held);
}

// The kernel lets go of a killed holder's lock: the next copy takes the folder at once.
TEST_F(InstallLockTest, AKilledHolderLeavesTheFolderFree)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstallLock lock;
        const char held = lock.tryHold(dir().string()) == Result::Held ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');

    InstallLock lock;
    EXPECT_EQ(lock.tryHold(dir().string()), Result::Busy);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(fs::exists(dir() / InstallLock::fileName)) << "a killed holder cannot remove it";
    EXPECT_EQ(lock.tryHold(dir().string()), Result::Held);
}

// Holders that come and go as fast as they can: the removal of the lock file as one lets go
// never lets two in at once.
TEST_F(InstallLockTest, HoldersComingAndGoingNeverOverlap)
{
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> holds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            InstallLock lock;
            for (int i = 0; i < 3000; ++i) {
                if (lock.tryHold(dir().string()) != Result::Held)
                    continue;
                if (++holders != 1)
                    ++overlaps;
                ++holds;
                std::this_thread::yield();
                --holders;
                lock.release();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(holds, 0);
}

// A folder that cannot take the lock file fails with the reason; a link in the lock file's place
// is never followed.
TEST_F(InstallLockTest, FailsWhereNoLockFileCanBe)
{
    InstallLock lock;
    std::string error;
    EXPECT_EQ(lock.tryHold((dir() / "missing").string(), &error), Result::Failed);
    EXPECT_NE(error.find((dir() / "missing" / InstallLock::fileName).string()), std::string::npos) << error;
    EXPECT_FALSE(lock.held());

    fs::create_directory(dir() / "linked");
    fs::create_symlink(dir() / "target", dir() / "linked" / InstallLock::fileName);
    EXPECT_EQ(lock.tryHold((dir() / "linked").string(), &error), Result::Failed);
    EXPECT_FALSE(fs::exists(dir() / "target"));
}

}  // namespace
