#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/DownloadRequest.h"
#include "download/HttpParsing.h"
#include "download/ReceivePacer.h"
#include "download/archive/CentralDirectory.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/InstalledFiles.h"
#include "download/archive/Manifest.h"
#include "download/archive/ZipArchive.h"

struct VouchedArchive;

// The recorded archives as the server holds them, read without downloading them: each one's
// directory by range requests (the tail, then the directory), one entry's bytes by range, and for
// a server that ignores ranges a whole copy under a temporary name in the install folder. What the
// verify, the repair and the uninstall know of the archives an install took its files from.

// An archive as the check sees it: its directory, and for a server without ranges the local copy.
struct RemoteArchive {
    std::string name;
    DownloadTarget target;
    uint64_t size = 0;
    std::vector<DirectoryEntry> entries;
    std::wstring url;                      // for a whole copy fetched again
    bool wholeOnly = false;                // the server ignores ranges: only a whole copy serves
    std::string localCopy;                 // path of the whole archive while a copy is held
    std::unique_ptr<CZipArchive> reader;   // open on localCopy
    std::vector<CZipEntry> readerEntries;  // its listing, index-aligned with entries
    std::vector<std::string> sha256;       // from its manifest, index-aligned with entries; empty without one
    std::string version;                   // the validator of the first answer read by range, empty when none

    // Lets go of the whole copy, if one is held.
    void dropCopy();
};

// The requests of one run for the archives' bytes: every request paced by one receive budget (the
// download limit) and held while the player has paused. fetchRange and fetched may be called from
// several threads at once.
class RemoteArchives {
public:
    // folder: where whole copies and manifests are downloaded to.
    explicit RemoteArchives(const InstallFolder& folder);

    // Body bytes received so far, by every thread.
    uint64_t fetched() const { return fetched_.load(); }

    // Holds the calling thread while the player has paused the transfer, with no request of its
    // open; the detail text says so while any fetch is held. False after a stop.
    bool holdWhilePaused();

    // A request for the archive, as the downloader makes it.
    HttpRequest request(const DownloadTarget& target) const;

    // What a request came to, unless it failed. Paused: a pause ended the request before its end
    // (what arrived was handed on).
    enum class RangeAnswer { Served, NoRanges, Paused };

    // One ranged request: "bytes=first-last", or the last `suffix` bytes when first is nullopt.
    // onBody gets the body from `first` (or the suffix's start) on; total the archive's size.
    // Held while the player has paused; the body arrives no faster than the download limit, all
    // requests in flight together. With endOnPause, a pause also ends the request in flight (an
    // entry's data, which may be large); the directory's few bytes are read to their end. version
    // pins the archive's version across requests: an empty one takes the answer's validator, a
    // set one is sent as If-Range, and an answer of another version fails.
    Result<RangeAnswer> fetchRange(const DownloadTarget& target, std::optional<uint64_t> first, uint64_t lastOrSuffix,
                                   const std::function<bool(const char*, size_t)>& onBody, uint64_t& total,
                                   std::string& version, bool endOnPause = false);

    // Reads the archive's directory from the server. NoRanges when the server ignores ranges.
    Result<RangeAnswer> readDirectory(RemoteArchive& archive);

    // The whole archive into the install folder under a temporary name, listed through the zip
    // layer extraction uses. A failure when it could not be had. The folder must have room for it,
    // as far as its size is known; the caller holds no other copy, so that a server without ranges
    // never costs more than one archive's room.
    Outcome fetchWhole(RemoteArchive& archive);

    // The manifest the configuration vouches for, fetched like an archive (under a temporary name in
    // the install folder, which the start-up sweep clears after a kill) and checked against its
    // hash before it is read. A failure when it cannot be had or is not the one vouched for;
    // untrusted, when given, is set when the manifest came but is not the one vouched for.
    Result<Manifest> fetchManifest(const VouchedArchive& vouched, bool* untrusted = nullptr);

private:
    std::atomic<uint64_t> fetched_{0};
    ReceivePacer pacer_;  // one budget for every request in flight
    const InstallFolder folder_;
    PauseHold pauseHold_;
};

// With a manifest vouched for, every file is checked by its SHA-256 too, and the directory must be
// the one the manifest describes: archive.sha256 filled from it. A failure when the manifest cannot
// be had or is not the archive's (untrusted, when given, then says that it came but is not the one
// vouched for, or disagrees with the directory); done without one.
Outcome takeManifest(RemoteArchives& remote, RemoteArchive& archive, bool* untrusted = nullptr);

// The archives among `names` that the configuration still lists, in its order, with their
// directories read from the server (one that ignores ranges: from a whole copy, kept for a repair
// when keepCopies). Each archive that cannot be read is a line in problems.
std::vector<RemoteArchive> readRecordedArchives(RemoteArchives& remote, const std::vector<std::string>& names,
                                                bool keepCopies, std::vector<std::string>& problems,
                                                uint64_t& archiveBytes);

// Each installed file once, as the entry that extraction wrote last (a later archive wins where
// two name the same file): path -> (archive, entry).
std::map<std::string, std::pair<size_t, size_t>> installedEntries(const std::vector<RemoteArchive>& archives);

// What the recorded archives put in place, by their directories (HTTP modes).
struct ArchiveListing {
    std::vector<InstalledFile> files;   // each path once, as the archive extracted last wrote it; in path order
    std::vector<std::string> unlisted;  // recorded archives the configuration no longer lists: their files are unknown
    std::vector<std::string> problems;  // archives whose directory could not be read, one line each
    bool stopped = false;
};

// Reads the directories of the archives among `names` that launcherState's configuration lists,
// by range requests as runVerify does (a server without ranges costs a whole copy in folder,
// dropped at once). Runs on a worker thread; a stop request ends it with stopped set.
ArchiveListing listArchivedFiles(const InstallFolder& folder, const std::vector<std::string>& names);
