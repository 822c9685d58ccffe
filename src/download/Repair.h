#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "download/RemoteArchive.h"
#include "download/Verification.h"
#include "download/archive/InstalledFiles.h"

// The repair of the files a check found damaged (HTTP modes). Each damaged entry of an archive
// served by range is fetched alone (its local header and data) by range requests, several at
// once, inflated, checked and renamed into place as extraction does; the entries of an archive
// whose server ignores ranges come from a whole copy, one archive after the other.

// One installed file and the entry it must match.
struct FileJob {
    std::string path;
    std::vector<std::string> target;
    size_t archive = 0;
    size_t entry = 0;
    FileCondition condition = FileCondition::Sound;
};

// Puts right the file of jobs[damaged[d]] for every d, below the install folder open as rootFd:
// report.damaged[d] says whether it was repaired, report.repaired counts them, a file not repaired
// is a line in report.problems, and report.stopped tells of a stop. The repaired files are on the
// disk when it returns. Runs on runVerify's thread with the folder held.
void repairDamaged(RemoteArchives& remote, std::vector<RemoteArchive>& archives, const std::vector<FileJob>& jobs,
                   const std::vector<size_t>& damaged, int rootFd, VerifyReport& report);

// An entry fetched alone for the caller to place.
struct FetchedEntry {
    std::optional<HeldFile> file;  // checked, under its temporary name below rootFd
    std::string why;               // without a file
    bool badData = false;          // the bytes came but are not the entry's (damaged or forged)
};

// Fetches archive.entries[i] for every i that next() gives, until it gives none, by range as a
// repair does (several at once, under the download limit, the pause and the stall rules), each
// checked (size, CRC-32, and the manifest's SHA-256 where archive.sha256 gives one) and held under
// a temporary name below rootFd (EntryRestore::keep); done(i, result) on the thread that fetched
// it. next() is called by several threads at once and may wait until there is an entry to give
// (the caller may still be finding them).
void fetchHeldEntries(RemoteArchives& remote, const RemoteArchive& archive,
                      const std::function<std::optional<size_t>()>& next, int rootFd,
                      const std::function<void(size_t, FetchedEntry&&)>& done);
