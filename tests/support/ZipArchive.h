#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Builds the archives that tests serve as downloads.
using ZipFiles = std::vector<std::pair<std::string, std::string>>;  // entry name, content

// A zip archive of these files, stored uncompressed; false (with a test failure) when it cannot be
// written.
bool makeZipArchive(const std::filesystem::path& path, const ZipFiles& files);

// One entry of an archive written byte by byte (rawZipArchive), for layouts that zip tools do not
// make on request.
struct RawZipEntry {
    std::string name;  // as the central directory names it
    std::string data;
    bool deflate = true;          // else stored
    bool dataDescriptor = false;  // flags bit 3: CRC-32 and sizes 0 in the local header, a descriptor after the data
    std::string localName = {};   // the local header's name when it differs from the directory's
    bool listed = true;           // false: a local entry that the central directory leaves out
};

// The archive's bytes: local entries in order, then the central directory and its end record.
// zip64: every size and offset in zip64 fields (and a zip64 end record), as large archives have
// them. Entries carry a fixed time, 2020-01-01 12:00:00 local time.
std::string rawZipArchive(const std::vector<RawZipEntry>& entries, bool zip64 = false);
