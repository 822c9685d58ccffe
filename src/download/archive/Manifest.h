#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Outcome.h"
#include "download/archive/CentralDirectory.h"

// An archive's manifest: every file entry of the archive with its size, CRC-32 and SHA-256, as the
// publisher's tool writes it beside the archive and the configuration vouches for it (the
// archive's "manifestSha256"). Folders are not listed.
//
//   {"entries":[{"name":"data/a.bin","size":1234,"crc32":305419896,"sha256":"<64 lowercase hex>"}]}
//
// "name" is the entry's name as the central directory gives it (CentralDirectory.h's reading), and
// "crc32" is unsigned decimal. Thread-agnostic.

struct ManifestEntry {
    std::string name;
    uint64_t size = 0;
    uint32_t crc32 = 0;
    std::string sha256;  // 64 lowercase hex digits
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    std::vector<ManifestEntry> entries;  // in the order given
    bool operator==(const Manifest&) const = default;
};

// Whether a manifest lists the entry: every entry but folders (the directory attribute, or a name
// ending in "/").
bool isFileEntry(const CZipEntry& entry);

// A manifest is at most this long; a longer text is not one.
inline constexpr size_t maxManifestBytes = 64u << 20;

// The text as a manifest; nullopt when it is not that form: not JSON, a member missing or of the
// wrong type, an empty name, a size or CRC-32 out of range, a hash that is not 64 lowercase hex
// digits, a name listed twice. Members this version does not know are left alone.
std::optional<Manifest> parseManifest(std::string_view text);
// The manifest as text, in the form above.
std::string composeManifest(const Manifest& manifest);

// The manifest's entries by name (they point into manifest, which must outlive the map).
std::map<std::string_view, const ManifestEntry*> manifestByName(const Manifest& manifest);

// Whether an archive's directory (its file entries: folders left out) and the manifest list the
// same entries with the same sizes and CRC-32s. When they differ, the reason names the first
// difference.
Outcome manifestAgrees(const Manifest& manifest, const std::vector<DirectoryEntry>& directory);
