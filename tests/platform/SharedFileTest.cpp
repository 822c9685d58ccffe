#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/SharedFile.h"
#include "support/Sandbox.h"

class SharedFileTest : public Sandbox {};

// The close sequence may run while the worker writes: the write in progress lands in the file it
// was meant for, the descriptor is closed once when it ends, and later uses are refused.
TEST_F(SharedFileTest, ACloseDuringAWriteWaitsForItAndRefusesLaterUses)
{
    SharedFile shared;
    const int fd = ::open("data", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_TRUE(shared.adopt(fd));

    bool wrote = false;
    EXPECT_TRUE(shared.withFile([&](int held) {
        shared.closeForShutdown();  // returns at once, the descriptor stays valid for this write
        wrote = ::write(held, "abc", 3) == 3;
    }));
    EXPECT_TRUE(wrote);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed when the write ended";
    EXPECT_FALSE(shared.isOpen());

    // A descriptor opened now may get the same number: the shared file must never touch it.
    const int reused = ::open("other", O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_FALSE(shared.withFile([&](int held) { (void)::write(held, "x", 1); }));
    EXPECT_TRUE(shared.release());
    EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "release must not close a descriptor it no longer holds";
    const int late = ::open("late", O_WRONLY | O_CREAT, 0644);
    EXPECT_FALSE(shared.adopt(late)) << "no file is taken once the close sequence ran";
    EXPECT_EQ(::fcntl(late, F_GETFD), -1);
    ::close(reused);

    EXPECT_EQ(readFile(dir() / "data"), "abc");
    EXPECT_EQ(readFile(dir() / "other"), "");
}

TEST_F(SharedFileTest, TheCloseSequenceClosesAnIdleFileAtOnce)
{
    SharedFile shared;
    const int fd = ::open("data", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(shared.adopt(fd));
    shared.closeForShutdown();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(shared.release());
}
