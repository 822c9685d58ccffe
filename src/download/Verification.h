#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/archive/InstalledFiles.h"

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

// The BitTorrent part; runs on runVerify's thread with the folder held.
void verifyTorrentPayload(bool repair, VerifyReport& report);

// What the recorded archives put in place, by their directories (HTTP modes).
struct ArchiveListing {
    std::vector<InstalledFile> files;   // each path once, as the archive extracted last wrote it; in path order
    std::vector<std::string> unlisted;  // recorded archives the configuration no longer lists: their files are unknown
    std::vector<std::string> problems;  // archives whose directory could not be read, one line each
    bool stopped = false;
};

// Reads the directories of the archives among `names` that launcherState's configuration lists,
// by range requests as runVerify does (a server without ranges costs a whole copy, dropped at
// once). Runs on a worker thread; a stop request ends it with stopped set.
ArchiveListing listArchivedFiles(const std::vector<std::string>& names);

// One archive on the server, read for fetching some of its entries alone (an update that brings
// only what changed): its directory, and its manifest when the configuration vouches for one, read
// by range requests as runVerify reads them; entries fetched by range as a repair fetches them, in
// parallel, under the download limit, the pause and the stall rules. Download worker.
class RemoteArchiveEntries {
public:
    enum class Reading {
        Read,
        NoRanges,   // the server ignores ranges: only a whole download serves
        Failed,     // the directory or the manifest could not be had (why)
        Untrusted,  // the manifest or the directory is not what the configuration vouches for (why)
    };
    RemoteArchiveEntries();
    ~RemoteArchiveEntries();
    RemoteArchiveEntries(const RemoteArchiveEntries&) = delete;
    RemoteArchiveEntries& operator=(const RemoteArchiveEntries&) = delete;

    // Reads the directory of the archive `name` (as completedFiles records it) at url.
    Reading read(const std::string& name, const std::wstring& url, std::string& why);
    // After read: the archive's size and its directory.
    uint64_t size() const;
    const std::vector<DirectoryEntry>& entries() const;
    // The SHA-256 the manifest gives entry `index` of entries(); empty without a manifest.
    std::string sha256(size_t index) const;
    // Body bytes received so far (directory, manifest, entries).
    uint64_t fetched() const;

    struct Fetched {
        std::optional<HeldFile> file;  // checked, under its temporary name below rootFd
        std::string why;               // without a file
        bool badData = false;          // the bytes came but are not the entry's (damaged or forged)
    };
    // Fetches entries()[indexes[k]] for every k, each held under a temporary name below rootFd
    // (EntryRestore::keep: its size, CRC-32 and manifest SHA-256 checked), up to four at once;
    // done(k, result) on the thread that fetched it.
    void fetchHeld(const std::vector<size_t>& indexes, int rootFd, const std::function<void(size_t, Fetched&&)>& done);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs work(i) for every i below count, on as many threads as reading files below rootFd gains
// from (one on a spinning disk), the calling one included.
void checkInParallel(size_t count, int rootFd, const std::function<void(size_t)>& work);
