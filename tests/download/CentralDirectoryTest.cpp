#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "download/archive/CentralDirectory.h"
#include "download/archive/Extraction.h"
#include "download/archive/ZipArchive.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;

namespace {

struct Item {
    std::string name;  // bytes as stored
    std::string data;
    zip_flags_t encoding = ZIP_FL_ENC_UTF_8;
    int32_t method = ZIP_CM_DEFLATE;
    uint32_t dosAttributes = 0;
    bool encrypt = false;
    time_t modified = 1600000000;
};

void makeZip(const fs::path& path, const std::vector<Item>& items, const std::string& comment = {})
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const Item& item : items) {
        zip_source_t* source = zip_source_buffer(zip, item.data.data(), item.data.size(), 0);
        const zip_int64_t index = zip_file_add(zip, item.name.c_str(), source, item.encoding);
        ASSERT_GE(index, 0) << zip_strerror(zip);
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(zip, i, item.method, 0);
        zip_file_set_mtime(zip, i, item.modified, 0);
        if (item.dosAttributes)
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_DOS, item.dosAttributes);
        if (item.encrypt) {
            ASSERT_EQ(zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "secret"), 0);
        }
    }
    if (!comment.empty())
        zip_set_archive_comment(zip, comment.data(), static_cast<zip_uint16_t>(comment.size()));
    ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

// The directory read from the archive's bytes the way verification reads it from a server: the
// tail first (tailBytes of it), the zip64 record when asked for, then the directory.
std::optional<std::vector<DirectoryEntry>> readAsVerificationDoes(const std::string& archive, size_t tailBytes)
{
    const uint64_t size = archive.size();
    const size_t take = std::min<size_t>(tailBytes, archive.size());
    TailReading reading = readArchiveTail(std::string_view(archive).substr(archive.size() - take), size);
    if (reading.status == TailReading::Status::NeedZip64) {
        const auto location = readZip64EndRecord(std::string_view(archive).substr(reading.zip64RecordOffset),
                                                 reading.zip64RecordOffset, size);
        if (!location)
            return std::nullopt;
        reading.location = *location;
        reading.status = TailReading::Status::Found;
    }
    if (reading.status != TailReading::Status::Found)
        return std::nullopt;
    return readCentralDirectory(std::string_view(archive).substr(reading.location.offset, reading.location.size),
                                reading.location);
}

class CentralDirectoryTest : public Sandbox {
protected:
    // Every entry as the parser reads it equals libzip's listing, and maps to the same file.
    void expectSameAsLibzip(const fs::path& path, size_t tailBytes = archiveTailBytes)
    {
        const std::string bytes = readFile(path);
        const auto parsed = readAsVerificationDoes(bytes, tailBytes);
        ASSERT_TRUE(parsed.has_value()) << path;
        CZipArchive archive(path.string());
        ASSERT_TRUE(archive.open());
        const auto listed = archive.listEntries();
        ASSERT_EQ(parsed->size(), listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            const CZipEntry& ours = (*parsed)[i].entry;
            const CZipEntry& theirs = listed[i];
            EXPECT_EQ(ours.name, theirs.name) << i;
            EXPECT_EQ(ours.size, theirs.size) << theirs.name;
            EXPECT_EQ(ours.compressedSize, theirs.compressedSize) << theirs.name;
            EXPECT_EQ(ours.crc, theirs.crc) << theirs.name;
            EXPECT_EQ(ours.modified, theirs.modified) << theirs.name;
            EXPECT_EQ(ours.compressionMethod, theirs.compressionMethod) << theirs.name;
            EXPECT_EQ(ours.isDirectory, theirs.isDirectory) << theirs.name;
            EXPECT_EQ(ours.isEncrypted, theirs.isEncrypted) << theirs.name;
            EXPECT_EQ(entryTarget(ours), entryTarget(theirs)) << theirs.name;
            const auto header = localHeaderLength(std::string_view(bytes).substr((*parsed)[i].localHeaderOffset));
            EXPECT_TRUE(header.has_value()) << theirs.name;
        }
    }
};

}  // namespace

// Names in every encoding libzip reads (flagged UTF-8, unflagged UTF-8, code page 437 with every
// byte value), directories, encrypted and stored entries, names extraction skips, and a comment.
TEST_F(CentralDirectoryTest, ReadsEveryEntryAsLibzipListsIt)
{
    std::string everyByte;
    for (int c = 1; c < 256; ++c) {
        if (c != '/' && c != '\\')
            everyByte.push_back(static_cast<char>(c));
    }
    const std::vector<Item> items = {
        {"Voxane/Data/a.txt", std::string(5000, 'a')},
        {"Voxane/資料/b.bin", std::string(100, 'b'), ZIP_FL_ENC_UTF_8, ZIP_CM_STORE},
        {"raw/\xc3\xa9t\xc3\xa9.txt", "utf-8 without the flag", ZIP_FL_ENC_RAW},
        {"cp437/" + everyByte, "code page 437", ZIP_FL_ENC_RAW},
        {"cp437/\x80\x81 caf\x82", "more", ZIP_FL_ENC_RAW},
        {"folder/", "", ZIP_FL_ENC_UTF_8, ZIP_CM_STORE},
        {"marked-folder", "", ZIP_FL_ENC_UTF_8, ZIP_CM_STORE, 0x10},
        {"secret.txt", "hidden", ZIP_FL_ENC_UTF_8, ZIP_CM_DEFLATE, 0, true},
        {"../escape.txt", "no"},
        {".voxane.lock", "reserved"},
        {"winter.txt", "a time in winter", ZIP_FL_ENC_UTF_8, ZIP_CM_DEFLATE, 0, false, 1578000000},
    };
    makeZip(dir() / "names.zip", items, std::string(3000, 'c'));
    expectSameAsLibzip(dir() / "names.zip");
    // A first look at a short tail misses the end record behind a long comment.
    const std::string bytes = readFile(dir() / "names.zip");
    EXPECT_EQ(readArchiveTail(std::string_view(bytes).substr(bytes.size() - 1024), bytes.size()).status,
              TailReading::Status::Invalid);
}

// More than 65535 entries make a zip64 archive: the count comes from the zip64 end record, which
// a short tail does not reach.
TEST_F(CentralDirectoryTest, ReadsZip64Archives)
{
    std::vector<Item> items;
    for (int i = 0; i < 65600; ++i)
        items.push_back({"f/" + std::to_string(i), std::to_string(i), ZIP_FL_ENC_UTF_8, ZIP_CM_STORE});
    makeZip(dir() / "many.zip", items);
    expectSameAsLibzip(dir() / "many.zip");
    const std::string bytes = readFile(dir() / "many.zip");
    const TailReading shortTail = readArchiveTail(std::string_view(bytes).substr(bytes.size() - 64), bytes.size());
    EXPECT_EQ(shortTail.status, TailReading::Status::NeedZip64);
    EXPECT_EQ(readAsVerificationDoes(bytes, 64)->size(), 65600u);
    // A tail too short to show whether a zip64 locator precedes the end record is no answer: the
    // end record's 65535 entries would be taken for the count.
    EXPECT_EQ(readArchiveTail(std::string_view(bytes).substr(bytes.size() - 30), bytes.size()).status,
              TailReading::Status::Invalid);
}

// Directories whose records lie about their place or their count are refused, not half read.
TEST_F(CentralDirectoryTest, RefusesInconsistentDirectories)
{
    makeZip(dir() / "two.zip", {{"a", "1"}, {"b", "2"}});
    const std::string bytes = readFile(dir() / "two.zip");
    const TailReading reading = readArchiveTail(bytes, bytes.size());
    ASSERT_EQ(reading.status, TailReading::Status::Found);
    const std::string directory = bytes.substr(reading.location.offset, reading.location.size);
    DirectoryLocation more = reading.location;
    more.entries = 3;
    EXPECT_FALSE(readCentralDirectory(directory, more).has_value());
    DirectoryLocation earlier = reading.location;
    earlier.offset = 10;  // the entries' data would reach past the directory's start
    EXPECT_FALSE(readCentralDirectory(directory, earlier).has_value());
    EXPECT_FALSE(readCentralDirectory(directory.substr(0, directory.size() - 1), reading.location).has_value());
    EXPECT_EQ(readArchiveTail(bytes.substr(0, bytes.size() - 1), bytes.size() - 1).status,
              TailReading::Status::Invalid);
}
