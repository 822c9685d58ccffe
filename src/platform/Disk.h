#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Free space of the volume that holds a folder: all free blocks (statvfs f_bfree * f_frsize), the
// counterpart of a volume's "total free bytes", not only the part an unprivileged user may fill
// (f_bavail). False when the folder cannot be queried (missing, no permission).
// Callable from any thread.
bool queryTotalFreeBytes(const std::string& folder, uint64_t& freeBytes);

// Replaces the query for tests (an empty function restores the real one). Set it before any
// worker starts and reset it after they have ended: the hook itself is not guarded.
using FreeSpaceQuery = std::function<bool(const std::string& folder, uint64_t& freeBytes)>;
void setFreeSpaceQueryForTesting(FreeSpaceQuery query);

// How many files to read at once from the folder open as folderFd, at most `most`: one on a
// spinning disk, where parallel reads only add seeks, else one a processor. Callable from any thread.
size_t readersFor(int folderFd, size_t most);
