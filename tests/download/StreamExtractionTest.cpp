#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "download/archive/CentralDirectory.h"
#include "download/archive/Extraction.h"
#include "download/archive/StreamExtraction.h"
#include "download/archive/ZipArchive.h"
#include "support/FileServer.h"
#include "support/Sandbox.h"
#include "support/Wait.h"
#include "support/ZipArchive.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Text that deflate shrinks, so that deflated entries span several reads.
std::string sampleText(size_t size, uint32_t seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        text[i] = static_cast<char>('a' + (seed >> 16) % 12);
    }
    return text;
}

class StreamExtractionTest : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        install_ = dir() / "install";
        fs::create_directories(install_);
    }

    fs::path archivePath() const { return install_ / "pack.zip"; }

    // Writes the archive's bytes up to `end` behind those already written, as the downloader
    // does, and raises the stream's mark.
    void writeUpTo(StreamExtraction& stream, const std::string& archive, size_t end)
    {
        const int fd = ::open(archivePath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        const auto from = static_cast<size_t>(info.st_size);
        ASSERT_LE(from, end);
        ASSERT_EQ(::write(fd, archive.data() + from, end - from), static_cast<ssize_t>(end - from));
        ::close(fd);
        stream.watermark().set(static_cast<int64_t>(end));
    }

    // Regular files below the install folder (the archive and temporary files left out), with
    // their content.
    std::map<std::string, std::string> installed() const
    {
        std::map<std::string, std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(install_)) {
            if (item.is_regular_file() && item.path() != archivePath() &&
                !CZipArchive::isTemporaryName(item.path().filename().string()))
                files[fs::relative(item.path(), install_).string()] = readFile(item.path());
        }
        return files;
    }

    std::set<ino_t> temporaryInodes() const
    {
        std::set<ino_t> inodes;
        for (const auto& item : fs::recursive_directory_iterator(install_)) {
            if (CZipArchive::isTemporaryName(item.path().filename().string())) {
                struct stat info {};
                if (::stat(item.path().c_str(), &info) == 0)
                    inodes.insert(info.st_ino);
            }
        }
        return inodes;
    }

    // The temporary files the stream holds now, kept alive by a second link outside the install
    // folder, so that no file made later can get one of their numbers.
    std::set<ino_t> pinStreamedFiles()
    {
        const fs::path pins = dir() / "pins";
        fs::remove_all(pins);
        fs::create_directories(pins);
        for (const auto& item : fs::directory_iterator(install_)) {
            if (CZipArchive::isTemporaryName(item.path().filename().string()))
                fs::create_hard_link(item.path(), pins / item.path().filename());
        }
        return temporaryInodes();
    }

    ino_t inodeOf(const std::string& name) const
    {
        struct stat info {};
        return ::stat((install_ / name).c_str(), &info) == 0 ? info.st_ino : 0;
    }

    bool extract(StreamExtraction& stream) const { return unzipToFolder(L"pack.zip", install_.wstring(), &stream); }

    fs::path install_;
};

}  // namespace

// The directory decides, whatever the stream met on its way: entries the stream wrote and the
// directory confirms are placed as written; a local entry the directory leaves out never appears;
// an entry whose local name differs from the directory's, and everything from the first entry
// with a data descriptor on (here a stored one, whose end the stream cannot find), are extracted
// from the complete archive. Nothing lands under a real name before the directory has been read.
// The same with every size and offset in zip64 fields.
TEST_F(StreamExtractionTest, TheDirectoryDecidesWhatTheStreamWroteAndExtractsTheRest)
{
    const std::vector<RawZipEntry> entries = {
        {"Voxane/a.txt", sampleText(300'000, 1)},
        {"Voxane/Data/b.bin", makeContent(200'000, 2), false},
        {"Voxane/rogue.txt", "not in the directory", true, false, {}, false},
        {"Voxane/renamed.txt", sampleText(50'000, 3), true, false, "Voxane/local.txt"},
        {"Voxane/c.bin", makeContent(70'000, 4), false, true},
        {"Voxane/d.txt", sampleText(40'000, 5)},
    };
    for (const bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        fs::remove_all(install_);
        fs::create_directories(install_);
        const std::string archive = rawZipArchive(entries, zip64);
        StreamExtraction stream(archivePath().string(), install_.string());

        // Up to the entry with the data descriptor: the four entries before it are held.
        const size_t descriptorEntry = archive.find("Voxane/c.bin") - localHeaderFixedBytes;
        writeUpTo(stream, archive, descriptorEntry);
        ASSERT_TRUE(waitFor([&] { return stream.heldCount() == 4; }, 20s)) << stream.heldCount();
        EXPECT_TRUE(installed().empty()) << "a file was placed before the directory was read";
        const std::set<ino_t> streamed = pinStreamedFiles();
        EXPECT_EQ(streamed.size(), 4u);

        writeUpTo(stream, archive, archive.size());
        ASSERT_TRUE(extract(stream));
        const std::map<std::string, std::string> expected = {
            {"Voxane/a.txt", entries[0].data},       {"Voxane/Data/b.bin", entries[1].data},
            {"Voxane/renamed.txt", entries[3].data}, {"Voxane/c.bin", entries[4].data},
            {"Voxane/d.txt", entries[5].data},
        };
        const auto files = installed();
        EXPECT_EQ(files.size(), expected.size());
        for (const auto& [name, content] : expected)
            EXPECT_TRUE(files.count(name) && files.at(name) == content) << name;
        EXPECT_TRUE(temporaryInodes().empty());
        // Placed from the stream (the very files it wrote), or extracted anew.
        EXPECT_TRUE(streamed.count(inodeOf("Voxane/a.txt")));
        EXPECT_TRUE(streamed.count(inodeOf("Voxane/Data/b.bin")));
        EXPECT_FALSE(streamed.count(inodeOf("Voxane/renamed.txt")));
        // The entry's time, as extraction gives it.
        EXPECT_EQ(fs::last_write_time(install_ / "Voxane/a.txt"), fs::last_write_time(install_ / "Voxane/d.txt"));
    }
}

// Folders come with the files the directory confirms, never before: neither a local entry the
// directory leaves out nor one it names otherwise leaves a folder behind, while held or after.
TEST_F(StreamExtractionTest, NoFolderAppearsThatTheDirectoryDoesNotConfirm)
{
    const std::vector<RawZipEntry> entries = {
        {"Voxane/Deep/a.txt", sampleText(30'000, 1)},
        {"Ghost/Deeper/rogue.txt", "not in the directory", true, false, {}, false},
        {"Voxane/renamed.txt", sampleText(20'000, 3), true, false, "Phantom/local.txt"},
    };
    const std::string archive = rawZipArchive(entries);
    const auto folders = [&] {
        std::set<std::string> found;
        for (const auto& item : fs::recursive_directory_iterator(install_)) {
            if (item.is_directory())
                found.insert(fs::relative(item.path(), install_).string());
        }
        return found;
    };
    StreamExtraction stream(archivePath().string(), install_.string());
    writeUpTo(stream, archive, archive.find(std::string("PK\x01\x02", 4)));
    ASSERT_TRUE(waitFor([&] { return stream.heldCount() == 3; }, 20s)) << stream.heldCount();
    EXPECT_TRUE(folders().empty());

    writeUpTo(stream, archive, archive.size());
    ASSERT_TRUE(extract(stream));
    EXPECT_EQ(folders(), (std::set<std::string>{"Voxane", "Voxane/Deep"}));
    EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"Voxane/Deep/a.txt", entries[0].data},
                                                               {"Voxane/renamed.txt", entries[2].data}}));
    EXPECT_TRUE(temporaryInodes().empty());
}

// Archives as zip tools write them (libzip, as the demo publisher; Info-ZIP's zip, with and
// without its extra fields) are placed entirely from the stream: its local headers read as the
// directory does.
TEST_F(StreamExtractionTest, EveryFileOfACommonArchiveComesFromTheStream)
{
    const ZipFiles files = {{"Voxane/a.txt", sampleText(120'000, 7)},
                            {"Voxane/b/c.bin", makeContent(90'000, 8)},
                            {"Voxane/b/d e.txt", "small"}};
    std::vector<std::pair<std::string, std::string>> makers = {{"libzip", ""}};
    if (fs::exists("/usr/bin/zip")) {
        makers.push_back({"zip -X", "-X"});
        makers.push_back({"zip", ""});
    }
    for (const auto& [maker, option] : makers) {
        SCOPED_TRACE(maker);
        fs::remove_all(install_);
        fs::create_directories(install_);
        const fs::path made = dir() / "made.zip";
        fs::remove(made);
        if (maker == "libzip") {
            ASSERT_TRUE(makeZipArchive(made, files));
        } else {
            const fs::path tree = dir() / "tree";
            fs::remove_all(tree);
            for (const auto& [name, content] : files) {
                fs::create_directories((tree / name).parent_path());
                writeFile(tree / name, content);
            }
            const std::string command =
                "cd '" + tree.string() + "' && zip -r -q " + option + " '" + made.string() + "' Voxane";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        const std::string archive = readFile(made);
        StreamExtraction stream(archivePath().string(), install_.string());
        writeUpTo(stream, archive, archive.size());
        ASSERT_TRUE(waitFor([&] { return stream.heldCount() == files.size(); }, 20s)) << stream.heldCount();
        const std::set<ino_t> streamed = pinStreamedFiles();
        ASSERT_TRUE(extract(stream));
        for (const auto& [name, content] : files) {
            EXPECT_EQ(readFile(install_ / name), content) << name;
            EXPECT_TRUE(streamed.count(inodeOf(name))) << name << " was extracted again";
        }
        EXPECT_TRUE(temporaryInodes().empty());
    }
}

// A streamed file takes the place of an empty folder that stands where it belongs; a folder with
// anything in it stays as it is, and the extraction fails.
TEST_F(StreamExtractionTest, AStreamedFileReplacesOnlyAnEmptyFolderInItsWay)
{
    const ZipFiles files = {{"Voxane/a.txt", sampleText(50'000, 3)}, {"Voxane/b/c.bin", makeContent(40'000, 4)}};
    fs::create_directories(install_ / "Voxane/a.txt");
    fs::create_directories(install_ / "Voxane/b/c.bin");
    writeFile(install_ / "Voxane/b/c.bin/kept.txt", "the player's");
    const fs::path made = dir() / "made.zip";
    ASSERT_TRUE(makeZipArchive(made, files));
    const std::string archive = readFile(made);
    StreamExtraction stream(archivePath().string(), install_.string());
    writeUpTo(stream, archive, archive.size());
    ASSERT_TRUE(waitFor([&] { return stream.heldCount() == files.size(); }, 20s)) << stream.heldCount();

    EXPECT_FALSE(extract(stream));
    EXPECT_EQ(readFile(install_ / "Voxane/a.txt"), files[0].second);
    EXPECT_EQ(readFile(install_ / "Voxane/b/c.bin/kept.txt"), "the player's");
    EXPECT_TRUE(temporaryInodes().empty());
}

// The downloader cuts the file it follows (an answer that starts the file over) and writes it
// again: the stream never reads past the lowered mark, and what it wrote before still counts
// only where the directory confirms it.
TEST_F(StreamExtractionTest, AFileCutAndWrittenAgainEndsAsTheArchiveSays)
{
    const std::vector<RawZipEntry> entries = {{"Voxane/a.txt", sampleText(200'000, 11)},
                                              {"Voxane/b.bin", makeContent(150'000, 12), false},
                                              {"Voxane/c.txt", sampleText(100'000, 13)}};
    const std::string archive = rawZipArchive(entries);
    StreamExtraction stream(archivePath().string(), install_.string());
    writeUpTo(stream, archive, archive.size() / 2);
    ASSERT_TRUE(waitFor([&] { return stream.heldCount() >= 1; }, 20s));
    stream.watermark().set(0);
    fs::resize_file(archivePath(), 0);
    writeUpTo(stream, archive, archive.size());
    ASSERT_TRUE(extract(stream));
    for (const auto& entry : entries)
        EXPECT_EQ(readFile(install_ / entry.name), entry.data) << entry.name;
    EXPECT_TRUE(temporaryInodes().empty());
}

// A stream given up (a stop, a download that failed) takes what it wrote with it.
TEST_F(StreamExtractionTest, AnAbandonedStreamLeavesNoFile)
{
    const std::vector<RawZipEntry> entries = {{"Voxane/a.txt", sampleText(100'000, 21)},
                                              {"Voxane/b.txt", sampleText(100'000, 22)}};
    const std::string archive = rawZipArchive(entries);
    {
        StreamExtraction stream(archivePath().string(), install_.string());
        writeUpTo(stream, archive, archive.find("Voxane/b.txt") + 1000);
        ASSERT_TRUE(waitFor([&] { return stream.heldCount() == 1; }, 20s));
    }
    EXPECT_TRUE(installed().empty());
    EXPECT_TRUE(temporaryInodes().empty());
}

// When a file cannot be written (here a file stands where a folder must be made) the stream
// ends, and the extraction from the complete archive meets the same failure and reports it as
// it always has: the archive does not count as extracted.
TEST_F(StreamExtractionTest, AFileThatCannotBeWrittenFailsTheExtractionAsBefore)
{
    const std::vector<RawZipEntry> entries = {{"Voxane/a.txt", sampleText(50'000, 31)},
                                              {"Other/b.txt", sampleText(50'000, 32)}};
    const std::string archive = rawZipArchive(entries);
    writeFile(install_ / "Voxane", "a file, not a folder");
    StreamExtraction stream(archivePath().string(), install_.string());
    writeUpTo(stream, archive, archive.size());
    EXPECT_FALSE(extract(stream));
    EXPECT_EQ(stream.heldCount(), 0u) << "the stream goes on after a file that cannot be written";
    EXPECT_EQ(readFile(install_ / "Voxane"), "a file, not a folder");
    EXPECT_EQ(readFile(install_ / "Other/b.txt"), entries[1].data);
    EXPECT_TRUE(temporaryInodes().empty());
}
