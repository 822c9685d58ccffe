#include <gtest/gtest.h>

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

}  // namespace
