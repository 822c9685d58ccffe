#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "platform/Disk.h"
#include "support/Sandbox.h"

using Disk = Sandbox;

TEST_F(Disk, CountsEveryFreeBlockOfTheVolume)
{
    uint64_t freeBytes = 0;
    ASSERT_TRUE(queryTotalFreeBytes(dir().string(), freeBytes));
    struct statvfs info {};
    ASSERT_EQ(::statvfs(dir().c_str(), &info), 0);
    // Free blocks, the root-reserved ones included: never less than what a user may fill.
    EXPECT_GE(freeBytes, static_cast<uint64_t>(info.f_bavail) * info.f_frsize);
    EXPECT_GT(freeBytes, 0u);

    EXPECT_FALSE(queryTotalFreeBytes((dir() / "missing").string(), freeBytes));
    EXPECT_FALSE(queryTotalFreeBytes("", freeBytes));
}
