#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/archive/Extraction.h"
#include "download/archive/InstalledFiles.h"
#include "download/archive/ZipArchive.h"
#include "launch/LauncherState.h"
#include "platform/InstallLock.h"
#include "support/DiagnosticCapture.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t newYear2020 = 1577836800;  // 2020-01-01 00:00:00 UTC

struct Entry {
    std::string name;
    std::string data;
    int32_t method = ZIP_CM_DEFLATE;
    uint32_t dosAttributes = 0;  // e.g. 0x10, the directory attribute
    uint32_t unixMode = 0;       // e.g. S_IFLNK | 0777
    bool encrypt = false;
    int64_t modified = newYear2020;
};

// Builds a zip archive with libzip; names are taken byte for byte.
void makeZip(const fs::path& path, const std::vector<Entry>& entries)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const Entry& e : entries) {
        zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
        const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(zip);
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(zip, i, e.method, 0);
        zip_file_set_mtime(zip, i, static_cast<time_t>(e.modified), 0);
        if (e.dosAttributes)
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_DOS, e.dosAttributes);
        if (e.unixMode)
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
        if (e.encrypt) {
            ASSERT_EQ(zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "secret"), 0);
        }
    }
    ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

// Data that deflate shrinks only somewhat, so a flipped byte lands in real compressed data.
std::string sampleData(size_t size, uint32_t seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        data[i] = static_cast<char>('a' + (seed >> 16) % 16);
    }
    return data;
}

std::vector<fs::path> filesBelow(const fs::path& root)
{
    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (!item.is_directory())
            files.push_back(fs::relative(item.path(), root));
    return files;
}

// Files below root whose name is one of our temporary names.
std::vector<fs::path> temporariesBelow(const fs::path& root)
{
    std::vector<fs::path> found;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (CZipArchive::isTemporaryName(item.path().filename().string()))
            found.push_back(fs::relative(item.path(), root));
    return found;
}

// Bytes this process has handed to write calls so far (the kernel's count, every thread included);
// nullopt where the kernel keeps no such count.
std::optional<uint64_t> bytesWritten()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    return std::nullopt;
}

// Overwrites a little-endian 32-bit field.
void putLe32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::wstring detailText()
{
    std::wstring status, detail;
    copyTexts(status, detail);
    return detail;
}

class Archive : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        install_ = dir() / "install";
        fs::create_directory(install_);
    }
    // The archive lies in the install folder, as the download worker leaves it.
    fs::path archivePath() const { return install_ / "pack.zip"; }
    bool extract() const { return unzipToFolder(L"pack.zip", install_.wstring()); }

    fs::path install_;
};

TEST_F(Archive, ExtractsNestedFoldersWithTheirTimesAndOverwritesOnASecondRun)
{
    const std::string big = sampleData(3 << 20, 1);  // spans several copy buffers
    makeZip(archivePath(),
            {
                {"top.txt", "top"},
                {"data/sub/deep.bin", big},
                {"data\\mixed/file.txt", "mixed separators", ZIP_CM_STORE},
                {"data/sub/bzip2.bin", big.substr(0, 300000), ZIP_CM_BZIP2},
                {"/leading.txt", "one leading slash is dropped", ZIP_CM_DEFLATE, 0, 0, false, newYear2020 + 86400},
                {"empty/", ""},
                {"attributed", "", ZIP_CM_DEFLATE, 0x10},
                {"遊戲/資料.txt", "chinese"},
            });

    ASSERT_TRUE(extract());
    // Times first: reading a file may move its access time.
    struct stat info {};
    ASSERT_EQ(::stat((install_ / "data/sub/deep.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, newYear2020);
    EXPECT_EQ(info.st_atim.tv_sec, newYear2020);
    ASSERT_EQ(::stat((install_ / "leading.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, newYear2020 + 86400);

    EXPECT_EQ(readFile(install_ / "top.txt"), "top");
    EXPECT_EQ(readFile(install_ / "data/sub/deep.bin"), big);
    EXPECT_EQ(readFile(install_ / "data/mixed/file.txt"), "mixed separators");
    EXPECT_EQ(readFile(install_ / "data/sub/bzip2.bin"), big.substr(0, 300000));
    EXPECT_EQ(readFile(install_ / "leading.txt"), "one leading slash is dropped");
    EXPECT_EQ(readFile(install_ / "遊戲/資料.txt"), "chinese");
    // Directory entries create nothing themselves; an empty folder is therefore not recreated.
    EXPECT_FALSE(fs::exists(install_ / "empty"));
    EXPECT_FALSE(fs::exists(install_ / "attributed"));
    EXPECT_EQ(filesBelow(install_).size(), 7u);  // the six files and the archive: no temporary file left

    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_EQ(detailText(), L"解壓縮進度：8 / 8");

    writeFile(install_ / "top.txt", "changed by the player");
    ASSERT_TRUE(extract());
    EXPECT_EQ(readFile(install_ / "top.txt"), "top");

    // Entries that lead to the same file: the last one wins, as if they were written in order.
    makeZip(
        archivePath(),
        {{"data/dup.txt", "first"}, {"data\\dup.txt", "second"}, {"data/./dup.txt", "third"}, {"other.txt", "other"}});
    ASSERT_TRUE(extract());
    EXPECT_EQ(readFile(install_ / "data/dup.txt"), "third");
}

TEST_F(Archive, ProgressIsComputedInSinglePrecision)
{
    const struct {
        int64_t handled, count;
        int32_t percent;
    } cases[] = {{1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {29, 100, 28}, {1, 1, 100}, {57, 100, 56}};
    for (const auto& c : cases)
        EXPECT_EQ(extractionPercent(c.handled, c.count), c.percent) << c.handled << " of " << c.count;
}

TEST_F(Archive, EmptyArchiveShowsZeroOfZeroAndLeavesTheProgress)
{
    writeFile(archivePath(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    launcherState.progressPercent = 7;
    EXPECT_TRUE(extract());
    EXPECT_EQ(detailText(), L"解壓縮進度：0 / 0");
    EXPECT_EQ(launcherState.progressPercent, 7);
}

TEST_F(Archive, NoEntryNameWritesOutsideTheInstallFolder)
{
    const std::vector<std::string> names = {
        "../x", "..\\x", "dir/../../x", "a\\..\\..\\x", "ok/..", "C:\\x", "c:/x", "C:x", "/abs", "\\\\server\\share",
    };
    std::vector<Entry> entries;
    for (const auto& name : names)
        entries.push_back({name, "escaped? " + name});
    makeZip(archivePath(), entries);

    // Names that would leave the folder are skipped on purpose, which is no failure; each says so
    // once and is counted.
    DiagnosticCapture diagnostics;
    ASSERT_TRUE(extract());
    for (size_t i = 0; i < 8; ++i) {
        const std::string line = "unzip: " + names[i] + " skipped: the name leads out of the install folder\n";
        const std::string text = diagnostics.text();
        EXPECT_NE(text.find(line), std::string::npos) << names[i] << "\n" << text;
        EXPECT_EQ(text.find(line), text.rfind(line)) << names[i];
    }
    EXPECT_EQ(launcherState.skippedEntries, 8);
    for (const auto& file : filesBelow(dir()))
        EXPECT_EQ(*file.begin(), "install") << file;
    // A leading separator is dropped, so these land inside.
    EXPECT_EQ(readFile(install_ / "abs"), "escaped? /abs");
    EXPECT_EQ(readFile(install_ / "server/share"), "escaped? \\\\server\\share");
    EXPECT_EQ(filesBelow(install_).size(), 3u);
    EXPECT_EQ(detailText(), L"解壓縮進度：10 / 10");
}

TEST_F(Archive, SymbolicLinksNeverRedirectWrites)
{
    const fs::path outside = dir() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "victim.txt", "untouched");
    fs::create_directory_symlink(outside, install_ / "linked");
    fs::create_symlink(outside / "victim.txt", install_ / "replaced.txt");

    // A link-typed entry is written as a plain file holding its target text.
    makeZip(archivePath(),
            {{"replaced.txt", "new content"}, {"link", "../outside", ZIP_CM_DEFLATE, 0, S_IFLNK | 0777}});
    ASSERT_TRUE(extract());
    EXPECT_EQ(readFile(outside / "victim.txt"), "untouched");
    EXPECT_FALSE(fs::is_symlink(install_ / "replaced.txt"));
    EXPECT_EQ(readFile(install_ / "replaced.txt"), "new content");
    EXPECT_FALSE(fs::is_symlink(install_ / "link"));
    EXPECT_EQ(readFile(install_ / "link"), "../outside");

    // A folder link inside the install folder is not followed: the entry cannot be written.
    makeZip(archivePath(), {{"linked/victim.txt", "redirected"}});
    EXPECT_FALSE(extract());
    EXPECT_EQ(readFile(outside / "victim.txt"), "untouched");
}

TEST_F(Archive, EncryptedEntryIsSkippedWithoutFailing)
{
    makeZip(archivePath(), {{"plain.txt", "plain"}, {"secret.txt", "secret", ZIP_CM_DEFLATE, 0, 0, true}});
    EXPECT_TRUE(extract());
    EXPECT_EQ(readFile(install_ / "plain.txt"), "plain");
    EXPECT_FALSE(fs::exists(install_ / "secret.txt"));
    EXPECT_EQ(detailText(), L"解壓縮進度：2 / 2");
}

TEST_F(Archive, DamagedEntryFailsAndNeverReplacesTheInstalledFile)
{
    const std::string stored = "stored data with a marker " + sampleData(4096, 2);
    const std::string deflated = sampleData(256 << 10, 3);
    const struct {
        const char* what;
        Entry entry;
        size_t localHeaderByte = SIZE_MAX;  // damage this byte of the entry's local header instead
    } cases[] = {
        {"stored", {"game.dat", stored, ZIP_CM_STORE}},
        {"deflated", {"game.dat", deflated}},
        {"bzip2, checked by libzip", {"game.dat", deflated, ZIP_CM_BZIP2}},
        {"deflated, its local header's extra field longer than the archive", {"game.dat", deflated}, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeZip(archivePath(), {{"first.txt", "first"}, c.entry});
        std::string bytes = readFile(archivePath());
        // In the entry's data: found by its content when stored, else mid-archive, where it dominates.
        size_t at = c.entry.method == ZIP_CM_STORE ? bytes.find("marker") + 3 : bytes.size() / 2;
        if (c.localHeaderByte != SIZE_MAX)
            at = bytes.find("PK\3\4", 1) + c.localHeaderByte;
        ASSERT_LT(at, bytes.size());
        bytes[at] = static_cast<char>(bytes[at] ^ (c.localHeaderByte == 29 ? 0xf0 : 0x20));
        writeFile(archivePath(), bytes);
        writeFile(install_ / "game.dat", "the previous version");

        EXPECT_FALSE(extract());
        EXPECT_EQ(readFile(install_ / "game.dat"), "the previous version");
        EXPECT_EQ(readFile(install_ / "first.txt"), "first");
        EXPECT_EQ(filesBelow(install_).size(), 3u);  // no temporary file left
        EXPECT_EQ(detailText(), L"解壓縮進度：2 / 2");
    }
}

TEST_F(Archive, UnreadableArchiveOrUnwritableFileFails)
{
    makeZip(archivePath(), {{"a.txt", sampleData(64 << 10, 4)}});
    const std::string whole = readFile(archivePath());
    const struct {
        const char* what;
        std::string content;
        bool present = true;
    } unopenable[] = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"cut before its directory ends", whole.substr(0, whole.size() - 5)},
        {"not a zip archive", "<html>quota exceeded</html>"},
        {"empty file", ""},
        {"missing", "", false},
    };
    for (const auto& c : unopenable) {
        SCOPED_TRACE(c.what);
        fs::remove(archivePath());
        if (c.present)
            writeFile(archivePath(), c.content);
        setDetailText(L"before");
        EXPECT_FALSE(extract());
        EXPECT_EQ(detailText(), L"before");  // nothing is shown for an archive that cannot be opened
        EXPECT_FALSE(fs::exists(install_ / "a.txt"));
    }

    // A file where a folder should be: the entry below it cannot be written.
    writeFile(install_ / "blocker", "a file");
    makeZip(archivePath(), {{"blocker/inside.txt", "x"}, {"fine.txt", "fine"}});
    EXPECT_FALSE(extract());
    EXPECT_EQ(readFile(install_ / "fine.txt"), "fine");
}

// An extraction with no stream before it treats a folder in a file's way as the stream and the
// repair do: an empty one is replaced, one with anything in it stays and the archive fails.
TEST_F(Archive, AFileReplacesOnlyAnEmptyFolderInItsWay)
{
    fs::create_directories(install_ / "Voxane/a.txt");
    fs::create_directories(install_ / "Voxane/b.txt");
    writeFile(install_ / "Voxane/b.txt/kept.txt", "the player's");
    makeZip(archivePath(), {{"Voxane/a.txt", "a"}, {"Voxane/b.txt", "b"}});
    EXPECT_FALSE(extract());
    EXPECT_EQ(readFile(install_ / "Voxane/a.txt"), "a");
    EXPECT_EQ(readFile(install_ / "Voxane/b.txt/kept.txt"), "the player's");
    EXPECT_TRUE(temporariesBelow(install_).empty());
}

TEST_F(Archive, JoinsPathsWithOneSeparator)
{
    const struct {
        const char *folder, *name, *path;
    } cases[] = {
        {"/games", "a/b.txt", "/games/a/b.txt"},
        {"/games/", "a\\b.txt", "/games/a/b.txt"},
        {"/games", "/a.txt", "/games/a.txt"},
        {"/games", "//a.txt", "/games//a.txt"},
        {"/games", "", "/games"},
        {"", "a.txt", "a.txt"},
        {"/odd\\name", "x", "/odd\\name/x"},  // a backslash is an ordinary character in a Linux folder name
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinArchivePath(c.folder, c.name), c.path) << c.folder << " + " << c.name;
}

TEST_F(Archive, ListsEntriesWithTheirStatus)
{
    makeZip(archivePath(), {{"dir/", ""}, {"b.bin", std::string(1000, 'b')}, {"s.txt", "stored", ZIP_CM_STORE}});
    CZipArchive archive(archivePath().string());
    EXPECT_TRUE(archive.listEntries().empty());  // not open yet
    ASSERT_TRUE(archive.open());
    const auto entries = archive.listEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "dir/");
    EXPECT_EQ(entries[1].index, 1u);
    EXPECT_EQ(entries[1].size, 1000u);
    EXPECT_LT(entries[1].compressedSize, 1000u);
    EXPECT_EQ(entries[1].compressionMethod, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[1].modified, newYear2020);
    EXPECT_EQ(entries[2].compressionMethod, ZIP_CM_STORE);
    EXPECT_EQ(entries[2].crc, 0x5643f90bu);

    // An entry of another archive is refused.
    CZipArchive other(archivePath().string());
    ASSERT_TRUE(other.open());
    EXPECT_FALSE(other.extractEntry(entries[2], (install_ / "s.txt").wstring()));
    EXPECT_TRUE(archive.extractEntry(entries[2], (install_ / "s.txt").wstring()));
    EXPECT_EQ(readFile(install_ / "s.txt"), "stored");
}

// Names an entry could bear that are the installer's own: our temporary names (the present ones,
// older ones and anything that starts the same) at any depth, and the lock file at the top. Such
// entries are skipped; none takes, replaces or removes another entry's file or the lock, however
// the writers interleave. The lock stays held throughout.
TEST_F(Archive, EntriesNamedLikeTheInstallersOwnFilesAreSkipped)
{
    const std::string own = ".voxane-extract-" + std::to_string(::getpid()) + "-0.part";
    std::vector<Entry> entries = {
        {".voxane-extract-0.part", "named like an older temporary file"},
        {".voxane-extract-1.part", "another one", ZIP_CM_STORE},
        {own, "named like one of this process"},
        {"sub/.voxane-extract-2.part", "in a folder"},
        {".voxane-extract-x/inside.txt", "below a folder of such a name"},
        {".voxane.lock", "would replace the lock file"},
        {"sub/.voxane.lock", "an ordinary name below the top"},
    };
    for (int i = 0; i < 12; ++i)
        entries.push_back({"file" + std::to_string(i) + ".bin", sampleData(20'000 + 1000 * i, 10 + i),
                           i % 2 ? ZIP_CM_STORE : ZIP_CM_DEFLATE});
    makeZip(dir() / "pack.zip", entries);

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const fs::path folder = dir() / ("round" + std::to_string(round));
        fs::create_directory(folder);
        InstallLock lock;
        ASSERT_EQ(lock.tryHold(folder.string()), InstallLock::Hold::Held);
        CZipArchive archive((dir() / "pack.zip").string());
        ASSERT_TRUE(archive.open());
        const int64_t skippedBefore = launcherState.skippedEntries;
        EXPECT_TRUE(extractAllEntries(archive, folder.string()));
        EXPECT_EQ(launcherState.skippedEntries - skippedBefore, 6);

        EXPECT_EQ(readFile(folder / "sub/.voxane.lock"), "an ordinary name below the top");
        for (int i = 0; i < 12; ++i) {
            const std::string name = "file" + std::to_string(i) + ".bin";
            EXPECT_TRUE(readFile(folder / name) == sampleData(20'000 + 1000 * i, 10 + i)) << name;
        }
        EXPECT_TRUE(temporariesBelow(folder).empty());
        EXPECT_EQ(filesBelow(folder).size(), 14u);  // the twelve files, sub/.voxane.lock and the lock file
        EXPECT_EQ(readFile(folder / InstallLock::fileName), "");
        InstallLock second;
        EXPECT_EQ(second.tryHold(folder.string()), InstallLock::Hold::Busy) << "the lock was replaced";
    }
}

// A file or folder that is there but cannot be read is told apart from one that is missing, and a
// folder that cannot be opened from one that cannot be made. Root reads everything, so the checks
// run in a child with another uid.
TEST_F(Archive, WhatCannotBeReadIsNotMissing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    fs::permissions(dir(), fs::perms::all);
    fs::permissions(install_, fs::perms::all);
    writeFile(install_ / "secret.dat", "x");
    fs::permissions(install_ / "secret.dat", fs::perms(0600));
    fs::create_directories(install_ / "closed");
    writeFile(install_ / "closed" / "a.dat", "y");
    fs::permissions(install_ / "closed", fs::perms(0700));
    fs::create_directories(install_ / "shut");
    fs::permissions(install_ / "shut", fs::perms(0555));

    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(100);
        const int rootFd = ::open(install_.c_str(), O_RDONLY | O_DIRECTORY);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> read{0};
        std::vector<char> buffer;
        const auto condition = [&](std::vector<std::string> target) {
            return checkInstalledFile(rootFd, target, 1, 0, stop, read, buffer);
        };
        if (condition({"secret.dat"}) != FileCondition::Unreadable)
            ::_exit(1);
        if (condition({"closed", "a.dat"}) != FileCondition::Unreadable)
            ::_exit(2);
        if (condition({"none.dat"}) != FileCondition::Missing || condition({"none", "a.dat"}) != FileCondition::Missing)
            ::_exit(3);
        if (openEntryFolder(rootFd, {"closed", "sub", "b.dat"}) >= 0 ||
            entryFolderProblem(errno) != "its folder cannot be opened: Permission denied")
            ::_exit(4);
        if (openEntryFolder(rootFd, {"shut", "sub", "b.dat"}) >= 0 ||
            entryFolderProblem(errno) != "its folder cannot be made")
            ::_exit(5);
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

// A file whose stamp is the one the caller knows its bytes by is taken as sound without a read;
// once written (its times set back as they were), or replaced by a copy with the same times, it
// is read again.
TEST_F(Archive, OnlyAnUnchangedStampStandsForReadingTheFile)
{
    writeFile(install_ / "a.dat", "hello");
    const int rootFd = ::open(install_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    FileStamp known;
    ASSERT_EQ(stampInstalledFile(rootFd, {"a.dat"}, known), FileCondition::Sound);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> read{0};
    std::vector<char> buffer;
    const uint32_t otherCrc = 1;  // not the file's: only a read can tell
    EXPECT_EQ(checkInstalledFile(rootFd, {"a.dat"}, 5, otherCrc, stop, read, buffer, {}, &known),
              FileCondition::Unchanged);
    EXPECT_EQ(read.load(), 5u);

    // As when an archive is recorded, the clock passes the stamp before anything changes the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {known.modifiedNs / 1'000'000'000, known.modifiedNs % 1'000'000'000}};
    writeFile(install_ / "a.dat", "HELLO");
    ASSERT_EQ(::utimensat(rootFd, "a.dat", times, 0), 0);
    EXPECT_EQ(checkInstalledFile(rootFd, {"a.dat"}, 5, otherCrc, stop, read, buffer, {}, &known),
              FileCondition::Content);

    writeFile(install_ / "b.dat", "hello");
    ASSERT_EQ(::utimensat(rootFd, "b.dat", times, 0), 0);
    ASSERT_EQ(::renameat(rootFd, "b.dat", rootFd, "a.dat"), 0);
    EXPECT_EQ(checkInstalledFile(rootFd, {"a.dat"}, 5, otherCrc, stop, read, buffer, {}, &known),
              FileCondition::Content);
    ::close(rootFd);
}

// An entry whose data inflates past the size the archive declares fails as soon as it does: what
// reaches the disk stays within the declared size, whatever the real data would fill.
TEST_F(Archive, InflationStopsAtTheDeclaredSize)
{
    if (!bytesWritten())
        GTEST_SKIP() << "the kernel keeps no write counts (/proc/self/io)";
    const struct {
        const char* what;
        int32_t method;
        size_t realSize;
    } cases[] = {
        {"deflated", ZIP_CM_DEFLATE, 64u << 20},
        {"bzip2, through libzip", ZIP_CM_BZIP2, 8u << 20},
        {"stored", ZIP_CM_STORE, 4u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeZip(archivePath(), {{"first.txt", "first"}, {"bomb.bin", std::string(c.realSize, '\0'), c.method}});
        // The declared size of the second entry, in its local header and in the central directory.
        std::string bytes = readFile(archivePath());
        const size_t local = bytes.find(std::string("PK\3\4", 4), 1);
        const size_t central = bytes.find(std::string("PK\1\2", 4));
        const size_t secondCentral = bytes.find(std::string("PK\1\2", 4), central + 1);
        ASSERT_NE(local, std::string::npos);
        ASSERT_NE(secondCentral, std::string::npos);
        putLe32(bytes, local + 22, 10);
        putLe32(bytes, secondCentral + 24, 10);
        writeFile(archivePath(), bytes);
        if (c.method != ZIP_CM_STORE) {
            ASSERT_LT(bytes.size(), c.realSize / 50);
        }

        const uint64_t before = *bytesWritten();
        EXPECT_FALSE(extract());
        const uint64_t written = *bytesWritten() - before;
        EXPECT_LT(written, 64u << 10) << "bytes written while extracting";
        EXPECT_EQ(readFile(install_ / "first.txt"), "first");
        EXPECT_FALSE(fs::exists(install_ / "bomb.bin"));
        EXPECT_TRUE(temporariesBelow(install_).empty());
    }
}

// Two extractions into one folder at the same time (as two copies of the program would run them
// without the install lock): every file comes out whole, as one archive or the other holds it, and
// no temporary file is left.
TEST_F(Archive, ConcurrentExtractionsIntoOneFolderNeverMixFiles)
{
    std::vector<Entry> first, second;
    for (int i = 0; i < 8; ++i) {
        const std::string name = (i % 2 ? "Data/" : "") + std::string("file") + std::to_string(i) + ".bin";
        first.push_back({name, sampleData(39 + (200'000 << (i % 3)), 100 + i)});
        second.push_back({name, sampleData(57 + (300'000 >> (i % 3)), 200 + i), i % 2 ? ZIP_CM_STORE : ZIP_CM_DEFLATE});
    }
    makeZip(dir() / "first.zip", first);
    makeZip(dir() / "second.zip", second);

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const fs::path folder = dir() / ("round" + std::to_string(round));
        fs::create_directory(folder);
        std::atomic<int> ready{0};
        bool results[2] = {false, false};
        auto extractOne = [&](const fs::path& path, bool& result) {
            CZipArchive archive(path.string());
            if (!archive.open())
                return;
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            result = extractAllEntries(archive, folder.string());
        };
        std::thread a(extractOne, dir() / "first.zip", std::ref(results[0]));
        std::thread b(extractOne, dir() / "second.zip", std::ref(results[1]));
        a.join();
        b.join();
        EXPECT_TRUE(results[0]);
        EXPECT_TRUE(results[1]);
        for (size_t i = 0; i < first.size(); ++i) {
            const std::string content = readFile(folder / first[i].name);
            EXPECT_TRUE(content == first[i].data || content == second[i].data)
                << first[i].name << ": " << content.size() << " bytes, a mix of both archives";
        }
        EXPECT_TRUE(temporariesBelow(folder).empty());
        EXPECT_EQ(filesBelow(folder).size(), first.size());
    }
}

// What an interrupted extraction left at the top of the folder goes; anything else stays.
TEST_F(Archive, LeftoversOfAnInterruptedExtractionAreRemoved)
{
    writeFile(install_ / ".voxane-extract-4242-7.part", "from a killed run");
    writeFile(install_ / ".voxane-extract-0.part", "from an older version");
    writeFile(install_ / "game.part", "not ours");
    writeFile(install_ / "outside.txt", "a link's target");
    fs::create_symlink(install_ / "outside.txt", install_ / ".voxane-extract-1-1.part");
    fs::create_directories(install_ / ".voxane-extract-9-9.part");
    fs::create_directories(install_ / "Data");
    writeFile(install_ / "Data/.voxane-extract-5-5.part", "below the top: not looked at");

    EXPECT_EQ(removeExtractionLeftovers(install_.string()), 2u);
    EXPECT_FALSE(fs::exists(install_ / ".voxane-extract-4242-7.part"));
    EXPECT_FALSE(fs::exists(install_ / ".voxane-extract-0.part"));
    EXPECT_TRUE(fs::exists(install_ / "game.part"));
    EXPECT_TRUE(fs::is_symlink(install_ / ".voxane-extract-1-1.part"));
    EXPECT_EQ(readFile(install_ / "outside.txt"), "a link's target");
    EXPECT_TRUE(fs::is_directory(install_ / ".voxane-extract-9-9.part"));
    EXPECT_TRUE(fs::exists(install_ / "Data/.voxane-extract-5-5.part"));
    EXPECT_EQ(removeExtractionLeftovers((dir() / "missing").string()), 0u);
}

}  // namespace
