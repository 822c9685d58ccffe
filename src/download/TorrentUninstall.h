#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/Uninstall.h"
#include "download/archive/InstalledFiles.h"

// Uninstall of an install delivered over BitTorrent. A torrent names no CRC-32 of its files: what
// decides is the session's piece check of the payload against the torrent file kept in the install
// folder (verifyTorrentPayload). A file of the torrent is the game's while every piece it lies in
// checks. A piece that spans the end of one file and the start of the next fails for both when
// either changed, and cannot tell which part differs: a game file beside a changed one then stays
// too (listed as failing the piece check), since the bytes it holds in that piece could be the
// player's. The downloads of the preparation (the torrent file and any other file the
// configuration names) are the program's own and go after the payload.
//
// The verdict is taken once, before the first file goes, and kept in the install folder
// (uninstallJournalName) with each file's stamp. An uninstall killed midway is finished by the
// next from that list: the check cannot be made again once files are gone, since every piece that
// spans a removed file and a remaining one fails from then on. A file whose stamp differs from the
// list's has changed since it was checked, and stays.

inline constexpr const char* uninstallJournalName = ".voxane-extract-uninstall.json";

struct StampedFile {
    std::string path;  // relative to the install folder, UTF-8
    FileStamp stamp;
    bool operator==(const StampedFile&) const = default;
};

// The verdict of a check: what goes (in removal order) and what stays with its reason.
struct UninstallJournal {
    std::vector<StampedFile> remove;
    std::vector<KeptFile> kept;
};

// {"version":1,"remove":[{"path":"a/b","size":1,"inode":2,"mtime":3,"ctime":4}],
//  "kept":[{"path":"c","reason":"changed"}]} (times in nanoseconds, reasons as keptReasonName).
std::string composeUninstallJournal(const UninstallJournal& journal);
// nullopt for any other form. Any thread.
std::optional<UninstallJournal> parseUninstallJournal(std::string_view text);

// The files the uninstall of the BitTorrent install in folder (UTF-8, held) removes, into files,
// and those it keeps, into report.kept. downloads are the names the settings file records (the
// torrent file among them: launcherState's last URL names it). resuming: an earlier uninstall was
// interrupted, and its journal holds the verdict. Else the piece check is made and its verdict
// written to the journal; false (report says why) when it cannot be made or kept: nothing is
// removed then. Runs on the uninstall's thread, while no delivery runs.
bool listTorrentInstall(const std::string& folder, const std::vector<std::string>& downloads, bool resuming,
                        std::vector<StampedFile>& files, UninstallReport& report);

// removeCheckedFiles for files that are the game's while they have their stamp.
void removeStampedFiles(int rootFd, const std::vector<StampedFile>& files, UninstallReport& report,
                        const std::atomic<bool>& stopRequested);
