/*
 * Measures a volume's free space through statvfs, and picks a number of parallel reads from the
 * kernel's rotational flag for the folder's device. An installed test query answers in place of
 * statvfs.
 */
#include "platform/Disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <thread>

namespace {
FreeSpaceQuery testQuery;
}

bool queryTotalFreeBytes(const std::string& folder, uint64_t& freeBytes)
{
    if (testQuery)
        return testQuery(folder, freeBytes);
    struct statvfs info {};
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0)
        return false;
    uint64_t bytes = 0;
    // A product beyond 64 bits becomes the largest value instead of wrapping round to a small one.
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_bfree), static_cast<uint64_t>(info.f_frsize), &bytes))
        bytes = std::numeric_limits<uint64_t>::max();
    freeBytes = bytes;
    return true;
}

void setFreeSpaceQueryForTesting(FreeSpaceQuery query)
{
    testQuery = std::move(query);
}

size_t readersFor(int folderFd, size_t most)
{
    struct stat info {};
    if (::fstat(folderFd, &info) != 0)
        return 1;
    // A partition has no queue folder of its own, so the second path looks in its parent, the
    // whole disk. When neither can be read, the processor count decides.
    for (const char* suffix : {"/queue/rotational", "/../queue/rotational"}) {
        std::ifstream in("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                         std::to_string(minor(info.st_dev)) + suffix);
        int rotational = 0;
        if (in >> rotational)
            return rotational ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, most);
    }
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, most);
}
