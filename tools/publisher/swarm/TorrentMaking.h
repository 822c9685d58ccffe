#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Making torrents of local content for the demo publisher, the tests and the benchmarks.

struct GeneratedFile {
    std::string path;  // relative, "/"-separated
    int64_t size = 0;
};

// Writes each file under folder with pseudo-random content derived from seed (the same seed
// gives the same bytes). Creates the folders needed. False when a file cannot be written.
bool writeGeneratedFiles(const std::filesystem::path& folder, const std::vector<GeneratedFile>& files, uint64_t seed);

// A private torrent (no DHT, no peer exchange, no local discovery) of root/name, a file or a
// folder, announcing to trackerUrl. pieceSize 0 lets libtorrent choose. Returns the bencoded
// torrent file, or an empty text with error set.
std::string makePrivateTorrent(const std::filesystem::path& root, const std::string& name,
                               const std::string& trackerUrl, int pieceSize, std::string& error);
