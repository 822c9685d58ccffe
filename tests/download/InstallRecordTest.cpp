#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "download/archive/Extraction.h"
#include "download/archive/InstallRecord.h"
#include "download/archive/ZipArchive.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;

namespace {

class InstallRecordTest : public Sandbox {};

InstallRecord sampleRecord()
{
    InstallRecord record;
    record.archives["pack0.zip"] = {
        {"data/a.bin", 1234, 305419896u}, {"資料/\"引號\"\\反斜線\n.txt", 0, 0xffffffffu}, {"big.bin", 1ull << 40, 1}};
    record.archives["pack 1.zip?v=2"] = {};
    // What the program knew of a file when it recorded it.
    record.archives["pack2.zip"] = {{"known.bin", 3, 4, std::string(64, 'a'), FileStamp{3, 1ull << 50, -5, 1}},
                                    {"hashed.bin", 5, 6, std::string(64, 'f'), {}}};
    return record;
}

TEST_F(InstallRecordTest, RoundTripsThroughTheFolderAndKeepsOddNamesExact)
{
    const std::string folder = dir().string();
    EXPECT_EQ(readInstallRecord(folder).failure, InstallRecordRead::Failure::Missing);

    ASSERT_TRUE(writeInstallRecord(folder, sampleRecord()));
    const InstallRecordRead read = readInstallRecord(folder);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.record, sampleRecord());

    // Replaced as a whole: a smaller record leaves nothing of the larger one.
    InstallRecord smaller;
    smaller.archives["pack0.zip"] = {{"x", 1, 2}};
    ASSERT_TRUE(writeInstallRecord(folder, smaller));
    EXPECT_EQ(readInstallRecord(folder).record, smaller);
    EXPECT_EQ(readFile(dir() / installRecordName),
              "{\"version\":1,\"archives\":{\"pack0.zip\":[{\"name\":\"x\",\"size\":1,\"crc32\":2}]}}\n");
}

// No archive can bring a file that takes the record's place, and the start-up sweep of what an
// interrupted extraction left keeps it.
TEST_F(InstallRecordTest, NoEntryCanTakeItsNameAndTheSweepKeepsIt)
{
    EXPECT_TRUE(CZipArchive::isTemporaryName(installRecordName));
    const std::string folder = dir().string();
    ASSERT_TRUE(writeInstallRecord(folder, sampleRecord()));
    removeExtractionLeftovers(folder);
    EXPECT_TRUE(readInstallRecord(folder));
}

TEST_F(InstallRecordTest, AnythingButItsFormIsDamaged)
{
    const char* const damaged[] = {
        "",
        "[]",
        "{\"archives\":{}}",
        "{\"version\":2,\"archives\":{}}",
        "{\"version\":1}",
        "{\"version\":1,\"archives\":[]}",
        "{\"version\":1,\"archives\":{\"a.zip\":{}}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"size\":1,\"crc32\":2}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"\",\"size\":1,\"crc32\":2}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":-1,\"crc32\":2}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":1,\"crc32\":4294967296}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":1.5,\"crc32\":2}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[],\"a.zip\":[]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":1,\"crc32\":2,\"sha256\":\"AB\"}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":1,\"crc32\":2,\"sha256\":1}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":1,\"crc32\":2,\"stamp\":{}}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":1,\"crc32\":2,"
        "\"stamp\":{\"inode\":-1,\"ctime\":1,\"mtime\":1}}]}}",
        "{\"version\":1,\"archives\":{\"a.zip\":[{\"name\":\"x\",\"size\":1,\"crc32\":2,"
        "\"stamp\":{\"inode\":1,\"ctime\":\"1\",\"mtime\":1}}]}}",
        "{\"version\":1,\"archives\":{}",
    };
    for (const char* text : damaged) {
        EXPECT_FALSE(parseInstallRecord(text)) << text;
        writeFile(dir() / installRecordName, text);
        EXPECT_EQ(readInstallRecord(dir().string()).failure, InstallRecordRead::Failure::Damaged) << text;
    }

    fs::remove(dir() / installRecordName);
    fs::create_directory(dir() / installRecordName);
    EXPECT_EQ(readInstallRecord(dir().string()).failure, InstallRecordRead::Failure::Unreadable);
}

// What extraction writes is what gets recorded: folders, names it refuses and every entry but the
// last of those that lead to one file are left out.
TEST_F(InstallRecordTest, RecordsWhatExtractionPutsInPlace)
{
    const auto entry = [](std::string name, uint64_t size, uint32_t crc) {
        CZipEntry e;
        e.name = std::move(name);
        e.size = size;
        e.crc = crc;
        return e;
    };
    std::vector<CZipEntry> entries = {entry("data/", 0, 0),          entry("data/a.bin", 1, 11),
                                      entry("../escape.txt", 2, 22), entry(".voxane-extract-x.part", 3, 33),
                                      entry("data\\a.bin", 4, 44),   entry("./b.txt", 5, 55),
                                      entry("secret.bin", 6, 66)};
    entries[0].isDirectory = true;
    entries[6].isEncrypted = true;
    const std::vector<RecordedFile> expected = {{"data\\a.bin", 4, 44}, {"./b.txt", 5, 55}};
    EXPECT_EQ(placedFiles(entries), expected);
}

// Each archive's list is replaced on its own; the others stay as they were.
TEST_F(InstallRecordTest, RecordingAnArchiveReplacesItsListAndKeepsTheOthers)
{
    const std::string folder = dir().string();
    ASSERT_TRUE(recordArchiveInstalled(folder, "pack0.zip", {{"a", 1, 2}, {"b", 3, 4}}));
    ASSERT_TRUE(recordArchiveInstalled(folder, "pack1.zip", {{"c", 5, 6}}));
    ASSERT_TRUE(recordArchiveInstalled(folder, "pack0.zip", {{"a", 7, 8}}));
    InstallRecord expected;
    expected.archives["pack0.zip"] = {{"a", 7, 8}};
    expected.archives["pack1.zip"] = {{"c", 5, 6}};
    EXPECT_EQ(readInstallRecord(folder).record, expected);

    // The files there get the stamp they have as the archive is recorded, the others none; any
    // later change of a stamped file moves its stamp.
    fs::create_directory(dir() / "d");
    writeFile(dir() / "d" / "e.txt", "eee");
    writeFile(dir() / "f.txt", "ff");
    ASSERT_TRUE(recordArchiveInstalled(folder, "pack3.zip",
                                       {{"d/e.txt", 3, 9, std::string(64, 'e')}, {"f.txt", 3, 9}, {"g.txt", 1, 1}}));
    const std::vector<RecordedFile> stamped = readInstallRecord(folder).record.archives["pack3.zip"];
    ASSERT_EQ(stamped.size(), 3u);
    const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FileStamp now;
    ASSERT_EQ(stampInstalledFile(root, {"d", "e.txt"}, now), FileCondition::Sound);
    EXPECT_EQ(stamped[0].stamp, now);
    EXPECT_EQ(stamped[0].sha256, std::string(64, 'e'));
    EXPECT_FALSE(stamped[1].stamp) << "a file of another size than recorded";
    EXPECT_FALSE(stamped[2].stamp) << "no file there";
    writeFile(dir() / "d" / "e.txt", "EEE");
    ASSERT_EQ(stampInstalledFile(root, {"d", "e.txt"}, now), FileCondition::Sound);
    EXPECT_NE(stamped[0].stamp, now) << "changed at once after it was recorded";
    ::close(root);

    // A damaged record cannot say what its archives put in place: it starts anew.
    writeFile(dir() / installRecordName, "{\"version\":1,\"archives\":");
    ASSERT_TRUE(recordArchiveInstalled(folder, "pack2.zip", {}));
    InstallRecord fresh;
    fresh.archives["pack2.zip"] = {};
    EXPECT_EQ(readInstallRecord(folder).record, fresh);

    // One that cannot be read is never replaced on a guess.
    fs::remove(dir() / installRecordName);
    fs::create_directory(dir() / installRecordName);
    EXPECT_FALSE(recordArchiveInstalled(folder, "pack0.zip", {{"a", 1, 2}}));
    EXPECT_TRUE(fs::is_directory(dir() / installRecordName));
}

}  // namespace
