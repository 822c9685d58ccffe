#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// The members the manifest's entries and the install record's files share: one file of an archive
// as its central directory gives it, in one JSON object.
//
//   {"name":"data/a.bin","size":1234,"crc32":305419896}
//
// "name" is not empty; "size" is an unsigned 64-bit number and "crc32" an unsigned 32-bit one,
// both in decimal. The object may hold more members (the manifest's "sha256"): the caller reads
// and writes those. Thread-agnostic.

struct FileEntryFields {
    std::string name;
    uint64_t size = 0;
    uint32_t crc32 = 0;
};

// The three members of value; nullopt when value is not an object, when one of them is missing
// or of the wrong type, or when the name is empty.
std::optional<FileEntryFields> readFileEntryFields(const rapidjson::Value& value);

// Writes the three members, in the order above, into the object the caller has started.
void writeFileEntryFields(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& name, uint64_t size,
                          uint32_t crc32);
