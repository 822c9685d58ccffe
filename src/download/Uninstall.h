#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/archive/InstalledFiles.h"

// Uninstall: removes exactly the files the program put in place that are still as it put them
// (their installed size and CRC-32; for an install delivered over BitTorrent, the pieces they lie
// in, see TorrentUninstall.h), the folders this empties, the program's own files in the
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
    // FailsPieceCheck: a file of a torrent in a piece that does not check: changed, or beside a
    // changed file in a piece the two share.
    enum class Reason { Changed, Unreadable, NotOurs, FailsPieceCheck };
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

// "changed", "unreadable", "not ours", "fails the piece check": how the terminal names a kept
// file's reason.
const char* keptReasonName(KeptFile::Reason reason);

// A path relative to the install folder ("a/b/c") as its parts, empty parts left out.
std::vector<std::string> splitInstalledPath(const std::string& path);

// How a file of ours stands just before it would be removed; Sound removes it. rootFd is the
// install folder's, target the file's path split.
using RemovalCheck = std::function<FileCondition(int rootFd, const std::vector<std::string>& target, size_t index)>;

// Removes from the folder open at rootFd each file of `paths` that check finds Sound, then the
// folders on their paths that this leaves empty (deepest first; a folder with anything in it
// stays). Every folder is reached without following symbolic links. Files found Size or Content
// are added to report.kept as Changed, Unreadable ones as Unreadable; missing ones are no concern.
// A stop request ends it between files (report.stopped). After each file, progress (when given)
// hears how many of them are done. Any thread.
void removeCheckedFiles(int rootFd, const std::vector<std::string>& paths, const RemovalCheck& check,
                        UninstallReport& report, const std::atomic<bool>& stopRequested,
                        const std::function<void(int64_t done, int64_t total)>& progress = {});

// removeCheckedFiles for files that are the game's while they are regular files with their
// recorded size and CRC-32.
void removeInstalledFiles(int rootFd, const std::vector<InstalledFile>& files, UninstallReport& report,
                          const std::atomic<bool>& stopRequested,
                          const std::function<void(int64_t done, int64_t total)>& progress = {});

// The whole uninstall of the install the settings file in the current folder records, with
// launcherState holding the delivery configuration (HTTP modes: the archives' directories are
// read from the server; BitTorrent: the torrent file is the one its last URL names). Asks the
// player first through the host bridge (Host::Question::Uninstall; a No changes nothing). Holds the
// install folder's lock throughout, waiting as an install waits. Returns report.complete().
//
// Threading: runs on a worker thread of its own, while no delivery runs in this process.
bool runUninstall(UninstallReport& report);
