#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Verify and repair of a complete install, fetching only what is damaged.
//
// HTTP modes: every archive recorded in completedFiles whose URL the current configuration still
// lists has its central directory read from the server by range requests (the tail, then the
// directory); each entry is mapped to its installed file as extraction maps it (entryTarget, the
// later archive winning where two name the same file) and that file is checked: present, same
// size, same CRC-32. Files the archives do not name are never touched or counted. A repair fetches
// each damaged entry alone (its local header and data) by a range request, inflates and checks it,
// and renames it into place as extraction does. A server that ignores ranges costs the whole
// archive, from which only the damaged entries are extracted. The settings file is not written.
//
// BitTorrent mode: a recheck of the payload against the torrent file kept in the install folder; a
// repair lets the session fetch the failing pieces, then ends.
//
// The archives are read from the server in RemoteArchive.h, the damaged files put right in Repair.h,
// the BitTorrent mode is BitTorrentVerify.h; this file holds the check and the run around them.

struct DamagedFile {
    enum class Reason { Missing, Size, Content, Unreadable };
    std::string path;  // relative to the install folder, UTF-8
    Reason reason = Reason::Content;
    bool repaired = false;
};

// What a run found and did.
struct VerifyReport {
    bool repair = false;
    int64_t filesChecked = 0;
    std::vector<DamagedFile> damaged;  // in path order
    int64_t repaired = 0;
    uint64_t bytesRead = 0;             // of installed files
    uint64_t bytesFetched = 0;          // body bytes received from the server (BitTorrent: payload)
    uint64_t archiveBytes = 0;          // the checked archives' size on the server (BitTorrent: the payload's)
    std::vector<std::string> problems;  // what could not be checked or put right, one line each
    std::vector<std::string> payload;   // BitTorrent: every file of the torrent, pad files left out
    bool stopped = false;
    double seconds = 0;

    // Everything was checked, and no damage remains.
    bool sound() const;
};

// The reason as the terminal prints it: "missing", "size", "content".
const char* reasonName(DamagedFile::Reason reason);

// Verifies (repair false) or verifies and repairs the install that launcherState describes
// (downloadMode, urls, installDir, completedFiles, userAgent: the startup sequence's or the
// terminal's loading of the configuration and the settings file). Takes the install folder's lock
// like an install (waiting as an install waits), and reports through progressPercent, statusText
// and detailText as an install does. A stop request (stopRequested) ends it soon: every file is
// then as it was, or whole and correct. Returns report.sound().
//
// Threading: runs on a worker thread of its own (never the UI thread), while no delivery runs in
// this process.
bool runVerify(bool repair, VerifyReport& report);
