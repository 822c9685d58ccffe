#include <signal.h>
#include <sys/stat.h>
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
using Hold = InstallLock::Hold;

// Two holders exclude each other even within one process; letting go lets the other in and
// removes the lock file; a lock file found in the folder (a killed holder's) is used as it is.
TEST_F(InstallLockTest, OneHolderAtATime)
{
    const std::string folder = dir().string();
    const fs::path file = dir() / InstallLock::fileName;
    InstallLock first, second;
    EXPECT_EQ(first.tryHold(folder), Hold::Held);
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(second.tryHold(folder), Hold::Busy);
    EXPECT_FALSE(second.held());

    first.release();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(second.tryHold(folder + "/"), Hold::Held);
    EXPECT_EQ(first.tryHold(folder), Hold::Busy);
    second.release();

    writeFile(file, "left behind");
    {
        InstallLock third;
        EXPECT_EQ(third.tryHold(folder), Hold::Held);
        EXPECT_EQ(first.tryHold(folder), Hold::Busy);
    }  // the destructor lets go
    EXPECT_EQ(first.tryHold(folder), Hold::Held);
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
        const char held = lock.tryHold(dir().string()) == Hold::Held ? 'y' : 'n';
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
    EXPECT_EQ(lock.tryHold(dir().string()), Hold::Busy);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(fs::exists(dir() / InstallLock::fileName)) << "a killed holder cannot remove it";
    EXPECT_EQ(lock.tryHold(dir().string()), Hold::Held);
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
                if (lock.tryHold(dir().string()) != Hold::Held)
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

// A folder that cannot take the lock file fails with the reason.
TEST_F(InstallLockTest, FailsWhereNoLockFileCanBe)
{
    InstallLock lock;
    const auto tried = lock.tryHold((dir() / "missing").string());
    EXPECT_FALSE(tried);
    EXPECT_NE(tried.reason().find((dir() / "missing" / InstallLock::fileName).string()), std::string::npos)
        << tried.reason();
    EXPECT_FALSE(lock.held());
}

// Whatever stands at the lock file's name and cannot be locked (a link, which is never followed, a
// folder, a FIFO) counts as another copy's lock: the caller waits, never goes on without one.
TEST_F(InstallLockTest, WhatCannotBeLockedIsBusyNeverAFailure)
{
    InstallLock lock;
    fs::create_directory(dir() / "linked");
    fs::create_symlink(dir() / "target", dir() / "linked" / InstallLock::fileName);
    EXPECT_EQ(lock.tryHold((dir() / "linked").string()), Hold::Busy);
    EXPECT_FALSE(fs::exists(dir() / "target"));

    fs::create_directories(dir() / "folder" / InstallLock::fileName);
    EXPECT_EQ(lock.tryHold((dir() / "folder").string()), Hold::Busy);

    fs::create_directory(dir() / "fifo");
    ASSERT_EQ(::mkfifo((dir() / "fifo" / InstallLock::fileName).c_str(), 0666), 0);
    EXPECT_EQ(lock.tryHold((dir() / "fifo").string()), Hold::Busy);
    EXPECT_FALSE(lock.held());
}

// The lock file serves every user who may install into the folder, whatever the umask of the
// copy that made it; a lock file another user may not open is waited for like another copy's.
// The other user is a real one: the checks run in a child with another uid.
TEST_F(InstallLockTest, AnotherUsersLockFileIsUsableOrWaitedFor)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const uid_t other = 65534;
    fs::permissions(dir(), fs::perms::all);
    // tryHold's result in a child running as the other user: the Hold as a number, or `failed`.
    constexpr int failed = 101;
    const auto asOther = [&](const fs::path& folder) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0)
                ::_exit(100);
            InstallLock lock;
            const auto tried = lock.tryHold(folder.string());
            ::_exit(tried ? static_cast<int>(*tried) : failed);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    const fs::path shared = dir() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    const mode_t previous = ::umask(077);
    {
        InstallLock mine;
        ASSERT_EQ(mine.tryHold(shared.string()), Hold::Held);
        ::umask(previous);
        struct stat info {};
        ASSERT_EQ(::stat((shared / InstallLock::fileName).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_EQ(asOther(shared), static_cast<int>(Hold::Busy)) << "held: the other user waits";
    }
    // Left behind by a killed copy: the other user takes it.
    writeFile(shared / InstallLock::fileName, "");
    fs::permissions(shared / InstallLock::fileName, fs::perms(0644));
    EXPECT_EQ(asOther(shared), static_cast<int>(Hold::Held));

    // A lock file an older copy made under umask 077 and left behind: the other user cannot open
    // it, and waits rather than writing beside whoever may hold it.
    const fs::path closed = dir() / "closed";
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms::all);
    writeFile(closed / InstallLock::fileName, "");
    fs::permissions(closed / InstallLock::fileName, fs::perms(0600));
    EXPECT_EQ(asOther(closed), static_cast<int>(Hold::Busy));

    // A folder the other user may not write, without a lock file: no lock can be had there at all.
    const fs::path readOnly = dir() / "read-only";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::perms(0755));
    EXPECT_EQ(asOther(readOnly), failed);
}

}  // namespace
