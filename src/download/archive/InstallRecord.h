#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/archive/InstalledFiles.h"

struct CZipEntry;

// What each completed archive put in place in an install folder, so that a later version can
// remove the files it no longer ships (and an uninstall the files the game brought) without ever
// touching a file the player made or changed: a file is the game's only while it still has the
// recorded size and CRC-32.
//
// The record lives in the install folder under installRecordName. Its name starts with the prefix
// extraction refuses for entries (CZipArchive::temporaryPrefix), so no archive can bring a file
// of that name, and it does not end in ".part", so the start-up sweep of extraction leftovers
// leaves it alone. VOXANE.ini keeps its own format; this file is ours alone:
//
//   {"version":1,"archives":{"pack0.zip":[{"name":"data/a.bin","size":1234,"crc32":305419896}]}}
//
// "archives" is keyed by the name the completed list records (the last segment of the archive's
// URL); "name" is the entry's name as the archive's central directory has it (UTF-8, "/" between
// folders); "crc32" is unsigned decimal. Folders are not recorded: removing files removes the
// folders that this empties.
//
// A file may also carry what the program knew of it when it recorded the archive, so that a later
// update need not read it again while it is unchanged:
//
//   {"name":"data/a.bin","size":1234,"crc32":305419896,"sha256":"<64 lowercase hex>",
//    "stamp":{"inode":5505031,"ctime":1765000000123456789,"mtime":1600000000000000000}}
//
// "sha256" is the file's SHA-256 as a manifest the configuration vouched for gave it, recorded only
// when the bytes were proven to be that entry's (hashed against it, or extracted from an archive
// whose whole SHA-256 the configuration vouched for and whose directory agreed with the manifest).
// "stamp" is the file's FileStamp (InstalledFiles.h) taken when the archive was recorded, right
// after the program had written or checked the file while it held the folder; ctime and mtime are
// nanoseconds since the epoch. Both are optional; a record without them reads as before.

inline constexpr const char* installRecordName = ".voxane-extract-installed.json";

struct RecordedFile {
    std::string name;
    uint64_t size = 0;
    uint32_t crc32 = 0;
    std::string sha256 = {};              // empty: not known
    std::optional<FileStamp> stamp = {};  // none: not taken
    bool operator==(const RecordedFile&) const = default;
};

struct InstallRecord {
    std::map<std::string, std::vector<RecordedFile>> archives;  // by archive name
    bool operator==(const InstallRecord&) const = default;
};

// installDir (UTF-8) + "/" + installRecordName.
std::string installRecordPath(const std::string& installDir);

// The record as text (the form above; names escaped as JSON wants, nothing else changed).
std::string composeInstallRecord(const InstallRecord& record);
// The text as a record; nullopt when it is not that form (another version number, a member of the
// wrong type, a size or CRC-32 out of range, an archive listed twice). Any thread.
std::optional<InstallRecord> parseInstallRecord(std::string_view text);

struct InstallRecordRead {
    enum class Failure {
        None,
        Missing,     // no record: a folder a version without it installed, or nothing installed yet
        Damaged,     // not the form above (or larger than the reader's limit)
        Unreadable,  // there, but not a regular file, or it cannot be read
    };
    Failure failure = Failure::None;
    InstallRecord record;  // empty unless failure is None
    explicit operator bool() const { return failure == Failure::None; }
};

// Reads the record of installDir (UTF-8). Any thread.
InstallRecordRead readInstallRecord(const std::string& installDir);

// Replaces the record of installDir atomically and durably (see replaceFileAtomically): a kill
// leaves the old record or the new one, never a mix; true once the new one is on disk. The
// download worker writes it (it holds the install folder); an uninstall holding the folder may too.
bool writeInstallRecord(const std::string& installDir, const InstallRecord& record);

// What extraction puts in place from an archive with these entries (listed in index order, by
// CZipArchive::listEntries or read from its central directory): every entry extractionTargets gives
// a file, with its name, size and CRC-32. Pure.
// With sha256 (one per entry, "" where none is known), each file carries its entry's.
std::vector<RecordedFile> placedFiles(const std::vector<CZipEntry>& entries,
                                      const std::vector<std::string>* sha256 = nullptr);

// Where a recorded file lies in the install folder (the path extraction gives its name), with its
// size and CRC-32; nullopt for a name extraction never writes. Pure.
std::optional<InstalledFile> installedFileOf(const RecordedFile& file);

// Records that the archive archiveName (as the completed list names it) has put `files` in place
// in installDir (UTF-8): its list in the record is replaced, or added, and the record written as
// writeInstallRecord does. A damaged record is started anew (its lists cannot be trusted; the
// files of the archives it named then stay when a later version drops them). True once the new
// record is on disk; false (a diagnostic line says why) when it cannot be written or read.
//
// Each file's stamp is taken here: every file in `files` must be one the program has just written
// or checked (its sha256, when given, proven as the record's form says). Before the record is
// written the clock is let pass the newest of the stamps' change times, so that any later change
// of a file moves its stamp.
//
// Call it once the files are in place and on disk, and before the archive joins the completed
// list: a kill between the two leaves an archive recorded but not complete, which the next run
// fetches or checks again and records anew; never one complete without its record. Download
// worker, holding the install folder.
bool recordArchiveInstalled(const std::string& installDir, const std::string& archiveName,
                            std::vector<RecordedFile> files);
