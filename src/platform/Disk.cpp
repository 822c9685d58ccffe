#include "platform/Disk.h"

#include <limits>
#include <sys/statvfs.h>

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
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_bfree), static_cast<uint64_t>(info.f_frsize), &bytes))
        bytes = std::numeric_limits<uint64_t>::max();
    freeBytes = bytes;
    return true;
}

void setFreeSpaceQueryForTesting(FreeSpaceQuery query)
{
    testQuery = std::move(query);
}
