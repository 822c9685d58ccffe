#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/archive/InstalledFiles.h"

// Uninstall: removes exactly the files the program put in place that are still as it put them
// (their installed size and CRC-32), the folders this empties, the program's own files in the
// install folder (the lock, the BitTorrent resume file, downloads and extraction left over), the
// install folder when nothing else is left in it, and last the settings file. Files the player made
// or changed stay, and are listed. What the archives put in place comes from the install record
// (archive/InstallRecord.h) where it has the archive, else from the archive's directory read from
// the server by range requests (listArchivedFiles).
//
// The order makes an interrupted uninstall safe to finish and impossible to mistake for a whole
// install: before the first file goes, the settings file is rewritten to record the uninstall
// ("uninstall" in place of "dcomplete", see composeUninstallingText), so a later run finds an
// install that is not complete (a delivery would fetch the game again), and the next uninstall
// finds the archives whose files it still has to remove. The settings file goes last, so until
// then the next uninstall knows the folder.

// What a file of ours was found to be.
struct KeptFile {
    enum class Reason { Changed, Unreadable, NotOurs };
    std::string path;  // relative to the install folder, UTF-8
    Reason reason = Reason::NotOurs;
};

struct UninstallReport {
    bool declined = false;              // the player answered No
    int64_t filesRemoved = 0;           // game files removed (already missing ones not counted)
    int64_t foldersRemoved = 0;         // the install folder included
    std::vector<KeptFile> kept;         // what stays in the install folder, in path order
    std::vector<std::string> problems;  // what could not be known or removed, one line each
    bool settingsRemoved = false;       // the settings file is gone: the uninstall is finished
    bool stopped = false;

    // Finished, nothing unknown or failed on the way (kept files of the player's are no problem).
    bool complete() const { return settingsRemoved && problems.empty() && !stopped; }
};

// "changed", "unreadable", "not ours": how the terminal names a kept file's reason.
const char* keptReasonName(KeptFile::Reason reason);

// Removes from the folder open at rootFd each file of `files` that is a regular file with its
// recorded size and CRC-32, then the folders on their paths that this leaves empty (deepest
// first; a folder with anything in it stays). Every folder is reached without following symbolic
// links. Files that differ are added to report.kept (Changed, Unreadable); missing ones are no
// concern. A stop request ends it between files (report.stopped). After each file, progress (when
// given) hears how many of them are done. Any thread.
void removeInstalledFiles(int rootFd, const std::vector<InstalledFile>& files, UninstallReport& report,
                          const std::atomic<bool>& stopRequested,
                          const std::function<void(int64_t done, int64_t total)>& progress = {});

// The whole uninstall of the install the settings file in the current folder records, with
// launcherState holding the delivery configuration (HTTP modes: the archives' directories are
// read from the server). Asks the player first through the host bridge (Host::Question::Uninstall;
// a No changes nothing). Holds the install folder's lock throughout, waiting as an install waits.
// Returns report.complete().
//
// Threading: runs on a worker thread of its own, while no delivery runs in this process.
bool runUninstall(UninstallReport& report);
