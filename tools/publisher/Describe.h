#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launch/LauncherState.h"

// `voxane-publisher describe`: what the configuration's "files" member vouches for. For an archive
// it hashes the whole file, writes its manifest (every file entry's name, size, CRC-32 and
// SHA-256) beside it as <archive>.manifest.json, and gives the member's value for it, the manifest
// at manifestUrl.

// The file name of an archive's manifest: "<archive name>.manifest.json".
std::string manifestNameOf(const std::string& archiveName);

// Describes the archive at path; false, with error, when it cannot be read or the manifest cannot
// be written.
bool describeArchive(const std::filesystem::path& path, const std::string& manifestUrl, VouchedArchive& out,
                     std::string& error);

// The "files" member's value for these archives (by name), as one line of JSON.
std::string filesMemberText(const std::map<std::string, VouchedArchive>& files);
