#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/archive/EntryWriter.h"
#include "download/archive/Inflater.h"
#include "download/archive/ZipArchive.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t newYear2020 = 1577836800;  // 2020-01-01 00:00:00 UTC

uint32_t crcOf(const std::string& data)
{
    return crc32Update(0, data.data(), data.size());
}

class EntryWriterTest : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        folder_ = dir() / "install";
        fs::create_directory(folder_);
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        ::close(fd_);
        Sandbox::TearDown();
    }

    // Every name in the folder that is one of our temporary names.
    std::vector<std::string> temporaries() const
    {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(folder_))
            if (CZipArchive::isTemporaryName(item.path().filename().string()))
                found.push_back(item.path().filename().string());
        return found;
    }

    fs::path folder_;
    int fd_ = -1;
};

TEST_F(EntryWriterTest, AWholeCheckedFileArrivesUnderItsNameWithTheEntrysTime)
{
    const std::string data = "the entry's data, in two writes";
    EntryWriter writer(data.size(), crcOf(data), newYear2020);
    ASSERT_TRUE(writer.create(fd_));
    ASSERT_EQ(temporaries().size(), 1u);
    ASSERT_TRUE(writer.write(data.data(), 10));
    EXPECT_FALSE(fs::exists(folder_ / "a.txt"));  // nothing at the name until the file is placed
    ASSERT_TRUE(writer.write(data.data() + 10, data.size() - 10));
    ASSERT_TRUE(writer.finish());
    EXPECT_FALSE(fs::exists(folder_ / "a.txt"));
    ASSERT_TRUE(writer.place(fd_, "a.txt")) << writer.problem();

    struct stat info {};  // before the file is read, which may move its access time
    ASSERT_EQ(::stat((folder_ / "a.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, newYear2020);
    EXPECT_EQ(info.st_atim.tv_sec, newYear2020);
    EXPECT_EQ(readFile(folder_ / "a.txt"), data);
    EXPECT_TRUE(temporaries().empty());
}

// A file that is not the entry's never reaches its name: the file there before stays as it was,
// and the temporary file goes with the writer.
TEST_F(EntryWriterTest, AFileThatIsNotTheEntrysNeverReplacesTheInstalledOne)
{
    const std::string data = "twelve bytes";
    const struct {
        const char* what;
        std::string written;
        uint32_t crc;
        bool writeFails;  // the write itself refuses, before anything reaches the disk
        bool onDisk;
    } cases[] = {
        {"past the declared size", data + "!", crcOf(data), true, false},
        {"short", data.substr(0, 5), crcOf(data), false, false},
        {"another CRC-32", "TWELVE BYTES", crcOf(data), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(folder_ / "a.txt", "the installed file");
        {
            EntryWriter writer(data.size(), c.crc, newYear2020);
            ASSERT_TRUE(writer.create(fd_));
            EXPECT_EQ(writer.write(c.written.data(), c.written.size()), !c.writeFails);
            if (!c.writeFails) {
                EXPECT_FALSE(writer.finish());
            }
            EXPECT_FALSE(writer.problem().empty());
            EXPECT_EQ(writer.failedOnDisk(), c.onDisk);
            EXPECT_FALSE(writer.place(fd_, "a.txt"));
            if (c.writeFails) {
                EXPECT_EQ(writer.written(), 0u);
            }
        }
        EXPECT_EQ(readFile(folder_ / "a.txt"), "the installed file");
        EXPECT_TRUE(temporaries().empty());
    }
}

// A writer given up at any step, an exception or an early return among them, leaves nothing.
TEST_F(EntryWriterTest, AWriterGivenUpAtAnyStepLeavesNoFile)
{
    const std::string data = "some data";
    const std::vector<std::function<void(EntryWriter&)>> steps = {
        [](EntryWriter&) {},
        [&](EntryWriter& w) { w.write(data.data(), 4); },
        [&](EntryWriter& w) {
            w.write(data.data(), data.size());
            w.finish();
        },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        {
            EntryWriter writer(data.size(), crcOf(data), newYear2020);
            ASSERT_TRUE(writer.create(fd_));
            steps[i](writer);
        }
        EXPECT_TRUE(temporaries().empty());
        EXPECT_TRUE(fs::is_empty(folder_));
    }
}

// The one rule for what stands at the file's name: a file or a symbolic link is replaced (the
// link never written through), an empty folder is replaced, a folder with anything in it stays.
TEST_F(EntryWriterTest, PlacingReplacesFilesLinksAndEmptyFoldersButNeverAFolderWithFiles)
{
    fs::create_directory(dir() / "outside");
    writeFile(dir() / "outside" / "target", "outside");
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool placed;
    } cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"a file", [](const fs::path& p) { writeFile(p, "old"); }, true},
        {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(dir() / "outside" / "target", p); }, true},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }, true},
        {"a folder with a file",
         [](const fs::path& p) {
             fs::create_directory(p);
             writeFile(p / "kept.txt", "the player's");
         },
         false},
    };
    const std::string data = "new";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(i);
        c.make(folder_ / name);
        EntryWriter writer(data.size(), crcOf(data), newYear2020);
        ASSERT_TRUE(writer.create(fd_));
        ASSERT_TRUE(writer.write(data.data(), data.size()));
        ASSERT_TRUE(writer.finish());
        EXPECT_EQ(writer.place(fd_, name), c.placed) << writer.problem();
        if (c.placed) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_ / name)));
            EXPECT_EQ(readFile(folder_ / name), data);
        } else {
            EXPECT_EQ(readFile(folder_ / name / "kept.txt"), "the player's");
            EXPECT_EQ(writer.problem(), "a folder with files in it stands where the file belongs");
            EXPECT_TRUE(writer.failedOnDisk());
        }
        EXPECT_TRUE(temporaries().empty());
    }
    EXPECT_EQ(readFile(dir() / "outside" / "target"), "outside");
}

// A released file outlives its writer and is placed later by the same rule; where the reader
// checks the CRC-32 itself, the writer checks only the size.
TEST_F(EntryWriterTest, AReleasedFileWaitsForItsPlacing)
{
    const std::string data = "held";
    std::string temporary;
    {
        EntryWriter writer(data.size(), 0x12345678, newYear2020);  // not the data's CRC-32
        ASSERT_TRUE(writer.create(fd_));
        ASSERT_TRUE(writer.write(data.data(), data.size(), false));
        ASSERT_TRUE(writer.finish(false));
        temporary = writer.release();
    }
    ASSERT_EQ(temporaries(), std::vector<std::string>{temporary});
    fs::create_directory(folder_ / "held.txt");
    const Outcome placed = placeEntryFile(fd_, temporary, fd_, "held.txt");
    ASSERT_TRUE(placed) << placed.reason();
    EXPECT_EQ(readFile(folder_ / "held.txt"), data);
    EXPECT_TRUE(temporaries().empty());
}

}  // namespace
