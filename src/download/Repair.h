#pragma once

#include <cstddef>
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
