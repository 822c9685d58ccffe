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
