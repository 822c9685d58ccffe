#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/FetchLoop.h"
#include "download/RemoteArchive.h"

// An archive that the completed list does not name, brought into an install folder that already
// holds the game (an update to a new version, or a new install over a folder whose VOXANE.ini was
// lost) by fetching only the entries whose files differ.
//
// First the archive's directory (and its manifest, when the configuration vouches for one) is read
// by range requests, and every file it would put in place is compared with its entry: a file of
// the entry's size and CRC-32 (and SHA-256, with a manifest) is kept; so is, without being read,
// a file the install record knows to have them whose stamp has not changed since (an update
// reads only what changed since its archive was recorded). When what is still needed is a small
// part of the archive (entriesAreWorthIt), those entries are fetched alone, each by range (from
// while the comparison goes on, as long as what it has found so far needs little),
// checked and held under temporary names until every one of them is there; then they are
// put in place together, synced, the install record is written, and the caller records the archive
// complete. Otherwise (much has changed, the server ignores ranges, an entry only a whole archive
// can give, a partial download to go on with, the configuration vouching for the whole archive's
// SHA-256 without a manifest) the archive is downloaded whole as before.
//
// A kill at any step leaves every file as it was or whole and checked (held files are temporary
// files, which the start-up sweep removes); the next run compares again and fetches what is still
// missing. Download worker only.
class ArchiveUpdate {
public:
    enum class Outcome {
        Whole,        // download the archive whole instead (for every later attempt too)
        Complete,     // every file in place and the install record written: record it complete
        Incomplete,   // entries could not be had now (report says why): try again after a pause
        FailedCheck,  // bytes that are not what the configuration vouches for, or files that
                      // could not be placed (failedCheck says why): counts as a failed extraction
        Stopped,
    };

    // trustRecord: the install record's stamps may stand for reading a file (InstallRecord.h). An
    // update trusts them; a new install over a folder whose VOXANE.ini was lost reads every file,
    // since a player who installs again may do so because the game no longer runs.
    ArchiveUpdate(const ListedFile& file, const InstallFolder& folder, bool trustRecord);

    // One attempt at the archive; the first one reads and compares.
    Outcome attempt(DownloadReport& report, std::wstring& failedCheck);
    // The archive's place in the configured list.
    int index() const { return file_.index; }

private:
    class EntryQueue;
    enum class Decision { Entries, Whole, Stopped };

    // Reads the archive's directory and its manifest; false with the outcome when that ends the attempt.
    bool readDirectory(Outcome& outcome, std::wstring& failedCheck);
    // Compares every file the archive would place, handing the entries to fetch to queue as it
    // finds them, and settles how the archive is had.
    Decision compare(EntryQueue& queue);
    Outcome placeHeld(std::vector<HeldFile>& held, std::wstring& failedCheck);

    const ListedFile file_;
    const std::string folder_;
    const bool trustRecord_;
    RemoteArchives remote_;
    RemoteArchive archive_;
    bool planned_ = false;
    bool whole_ = false;
    std::vector<size_t> needed_;  // indexes into archive_.entries of the entries to fetch
    uint64_t neededBytes_ = 0;    // their compressed bytes
    uint64_t countedFetched_ = 0;
};

// Whether fetching `count` entries of `bytes` compressed bytes alone is cheaper than downloading an
// archive of archiveBytes whole.
//
// A measurement setting, for placing this threshold (bench/update-vs-full): the environment
// variable VOXANE_UPDATE_FETCH set to "entries" fetches the entries alone whenever that can be done
// at all, and "whole" always downloads the archive whole after the comparison; unset (the
// program as shipped), this rule decides.
bool entriesAreWorthIt(uint64_t bytes, uint64_t count, uint64_t archiveBytes);

// Whether the install folder (UTF-8) holds anything besides the program's own files (its
// temporary and download files, its lock) and the listed archives under their own names (a partial
// download an earlier version left): a game an update or a lost settings file may find.
bool folderHoldsGameFiles(const std::string& folder, const std::vector<std::string>& archiveNames);
