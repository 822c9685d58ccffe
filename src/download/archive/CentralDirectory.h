#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/archive/ZipArchive.h"

// A zip archive's index read from pieces of its bytes, without the archive at hand: what
// verification fetches from the server by range requests (the tail, then the directory) and
// reads here. Every entry comes out as libzip would list it (CZipEntry: the same name decoding,
// size, CRC-32, time, directory and encryption flags), so that extraction and verification map it
// to the same installed file. Pure functions over untrusted bytes: nothing is read outside the
// views given, every offset is checked against the archive's size (readDirectoryOfFile alone reads
// a file). Thread-agnostic.

// How many bytes from the archive's end hold the end record in any case: the record (22 bytes)
// with the longest comment (65535), the zip64 locator (20) and a zip64 end record (56) before it.
inline constexpr uint64_t archiveTailBytes = 22 + 65535 + 20 + 56;

// Where the central directory lies.
struct DirectoryLocation {
    uint64_t offset = 0;   // of its first byte in the archive
    uint64_t size = 0;     // bytes
    uint64_t entries = 0;  // records it holds
};

// What the tail of an archive says.
struct TailReading {
    enum class Status {
        Found,      // location holds the directory's place
        NeedZip64,  // a zip64 archive whose zip64 end record lies before the tail: read the 56
                    // bytes at zip64RecordOffset and give them to readZip64EndRecord
        Invalid,    // no usable end record: not a zip archive, or a damaged one
    };
    Status status = Status::Invalid;
    DirectoryLocation location;
    uint64_t zip64RecordOffset = 0;
};

// tail: the last tail.size() bytes of an archive of archiveSize bytes (tail.size() <= archiveSize).
// Takes the end record nearest to the end whose directory fits the archive.
TailReading readArchiveTail(std::string_view tail, uint64_t archiveSize);

// The zip64 end record (at least its first 56 bytes) found at recordOffset.
std::optional<DirectoryLocation> readZip64EndRecord(std::string_view record, uint64_t recordOffset,
                                                    uint64_t archiveSize);

// One record of the central directory.
struct DirectoryEntry {
    CZipEntry entry;  // entry.archive is null, entry.index the record's position
    uint64_t localHeaderOffset = 0;
    uint16_t flags = 0;  // general purpose bits
};

// Every record of the directory (the bytes at location), in order; nullopt when any record is cut
// or malformed, or the records disagree with the location (count, size, an offset past the
// directory's start).
std::optional<std::vector<DirectoryEntry>> readCentralDirectory(std::string_view directory,
                                                                const DirectoryLocation& location);

// The directory of a complete archive file open as fd, found through its tail (and zip64 end
// record) as above: the one function here that reads a file, by positioned reads. nullopt when it
// cannot be read or found.
std::optional<std::vector<DirectoryEntry>> readDirectoryOfFile(int fd);

// The local header's length (30 bytes, name and extra field) when header starts with a valid local
// header; header needs its first 30 bytes only. nullopt otherwise.
std::optional<uint64_t> localHeaderLength(std::string_view header);
inline constexpr size_t localHeaderFixedBytes = 30;

// The entry a whole local header (as long as localHeaderLength says) describes, found at offset:
// name, method, time, CRC-32 and sizes (from its zip64 field where they stand for one), flags and
// encryption as the directory's record would give them. isDirectory stays false (only the
// directory holds attributes); with a data descriptor (flags bit 3) the CRC-32 and sizes are what
// the header says, usually 0. nullopt for a header that is not one or cannot be read.
std::optional<DirectoryEntry> readLocalHeader(std::string_view header, uint64_t offset);
inline constexpr uint16_t dataDescriptorFlag = 0x0008;

// An entry name as libzip reads it: as it stands when flagged UTF-8; else the Info-ZIP Unicode
// path of the extra field when its CRC-32 matches the name; else unchanged when it is ASCII or
// well-formed UTF-8; else read as code page 437 and converted to UTF-8. nullopt for a name that is
// flagged UTF-8 but is not (libzip refuses the whole archive); empty for a Unicode path that is not
// UTF-8 (libzip cannot list the entry, so extraction skips it).
std::optional<std::string> entryNameText(std::string_view raw, bool utf8Flag, std::string_view extraField);

// An MS-DOS date and time (local time) in seconds since 1970-01-01 UTC, as libzip converts it.
int64_t dosTimeToUnix(uint16_t time, uint16_t date);
