/*
 * Checks the manifest's JSON form and its comparison with a zip archive's directory. The first
 * test composes and parses entries in memory, then feeds the parser texts it must refuse. The
 * second builds a small archive, locates its directory through the tail, reads the records and
 * derives from them a manifest that agrees; it then alters one thing at a time and expects a
 * refusal with a reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/archive/CentralDirectory.h"
#include "download/archive/Manifest.h"
#include "remote/RemoteConfig.h"
#include "support/ZipArchive.h"

namespace {

const std::string hashA = sha256Text("a");
const std::string hashB = sha256Text("b");

TEST(Manifest, RoundTripsAndRefusesAnythingButItsForm)
{
    // The second entry holds the edge values: a non-ASCII name with quotes that JSON must escape,
    // size 0 and the largest 32-bit CRC.
    const Manifest manifest{{{"data/a.bin", 1234, 305419896u, hashA}, {"資料/\"b\".txt", 0, 0xffffffffu, hashB}}};
    EXPECT_EQ(parseManifest(composeManifest(manifest)), manifest);
    // Pins the exact text: key order, no spaces and one closing newline.
    EXPECT_EQ(composeManifest(Manifest{{{"x", 1, 2, hashA}}}),
              R"({"entries":[{"name":"x","size":1,"crc32":2,"sha256":")" + hashA + "\"}]}\n");
    // An unknown key is ignored, and an empty list is a valid manifest.
    EXPECT_EQ(parseManifest(R"({"entries":[],"later":1})"), Manifest{});

    const std::string entry = R"("name":"a","size":1,"crc32":2,"sha256":")" + hashA + "\"";
    // Each text breaks the form in one way. 4294967296 is one past the largest CRC accepted above;
    // the last two repeat a name and lack the final brace.
    const std::string refused[] = {
        "",
        "[]",
        "{}",
        R"({"entries":{}})",
        R"({"entries":[7]})",
        R"({"entries":[{"size":1,"crc32":2,"sha256":")" + hashA + "\"}]}",
        R"({"entries":[{"name":"","size":1,"crc32":2,"sha256":")" + hashA + "\"}]}",
        R"({"entries":[{"name":"a","size":-1,"crc32":2,"sha256":")" + hashA + "\"}]}",
        R"({"entries":[{"name":"a","size":1,"crc32":4294967296,"sha256":")" + hashA + "\"}]}",
        R"({"entries":[{"name":"a","size":1,"crc32":"2","sha256":")" + hashA + "\"}]}",
        R"({"entries":[{"name":"a","size":1,"crc32":2,"sha256":"abc"}]})",
        R"({"entries":[{"name":"a","size":1,"crc32":2}]})",
        "{\"entries\":[{" + entry + "},{" + entry + "}]}",
        "{\"entries\":[{" + entry + "}]",
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(parseManifest(text)) << text;
}

// The directory read by range must list exactly the manifest's files with their sizes and
// CRC-32s; folders are not listed.
TEST(Manifest, AgreesWithADirectoryOnlyOnTheSameFilesSizesAndCrcs)
{
    const std::string archive =
        rawZipArchive({{"Voxane/", "", false}, {"Voxane/a.txt", "alpha"}, {"Voxane/b.txt", "beta", false}});
    const TailReading tail = readArchiveTail(archive, archive.size());
    ASSERT_EQ(tail.status, TailReading::Status::Found);
    const auto directory =
        readCentralDirectory(std::string_view(archive).substr(tail.location.offset, tail.location.size), tail.location);
    ASSERT_TRUE(directory);
    std::vector<ManifestEntry> files;
    // Every file gets hashA, which is not the hash of its content: the directory comparison below
    // passes regardless of SHA-256.
    for (const DirectoryEntry& record : *directory) {
        if (!record.entry.name.ends_with("/"))
            files.push_back({record.entry.name, record.entry.size, record.entry.crc, hashA});
    }
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(manifestAgrees(Manifest{files}, *directory));

    const struct {
        const char* label;
        void (*change)(std::vector<ManifestEntry>&);
    } cases[] = {
        {"size", [](std::vector<ManifestEntry>& f) { ++f[0].size; }},
        {"crc", [](std::vector<ManifestEntry>& f) { f[1].crc32 ^= 1; }},
        {"missing", [](std::vector<ManifestEntry>& f) { f.pop_back(); }},
        {"extra",
         [](std::vector<ManifestEntry>& f) {
             // The count differs here, while the next case keeps it and changes only a letter's
             // case.
             f.push_back({"Voxane/c.txt", 1, 1, hashA});
         }},
        {"renamed", [](std::vector<ManifestEntry>& f) { f[0].name = "Voxane/A.txt"; }},
    };
    for (const auto& c : cases) {
        std::vector<ManifestEntry> changed = files;
        c.change(changed);
        const Outcome agrees = manifestAgrees(Manifest{changed}, *directory);
        EXPECT_FALSE(agrees) << c.label;
        EXPECT_FALSE(agrees.reason().empty()) << c.label;
    }
}

}  // namespace
