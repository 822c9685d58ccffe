/*
 * Checks whole-file replacement, reads at an offset and size-limited reads against real files in
 * the test's own folder. That folder must also be the working directory: the tests pass relative
 * names to the functions and then look for the results under dir(). Replacements are judged by the
 * file's content and mode, by the failure code, and by a listing of the folder that would show a
 * temporary file left behind. Failures are real ones, forced by a process-wide size limit, a
 * folder in the target's place or a missing parent.
 */
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "support/Sandbox.h"

namespace {

// Lets no file of this process grow beyond limit bytes while it lives, so that a write fails
// half-way as it does on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        // The limit in force is kept so that the destructor can put back exactly that one.
        getrlimit(RLIMIT_FSIZE, &previous_);
        // The default action of SIGXFSZ ends the process. Ignoring it makes a write past the limit
        // fail with EFBIG instead, so it has to be ignored before the limit drops.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous_;
        // Only the soft limit goes down. A process without privileges may raise it again up to the
        // hard limit, which the destructor relies on.
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the handler, so that the low limit is never in force with the
        // default action.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

class FilesTest : public Sandbox {
protected:
    std::vector<std::string> entries(const std::filesystem::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // A directory iterator yields names in no set order; sorted, they can be compared with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(FilesTest, ReplacesOrCreatesTheWholeFile)
{
    // Starts as a failure, so that the check for None proves that success overwrites it.
    FileReplaceFailure failure = FileReplaceFailure::CannotWrite;
    EXPECT_TRUE(replaceFileAtomically("state.json", "first version, rather long", &failure));
    EXPECT_EQ(failure, FileReplaceFailure::None);
    EXPECT_TRUE(replaceFileAtomically((dir() / "state.json").string(), "second"));
    EXPECT_EQ(readFile("state.json"), "second");
    EXPECT_TRUE(replaceFileAtomically("state.json", ""));
    EXPECT_EQ(readFile("state.json"), "");
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, APrivateReplacementIsNeverReadableByOthers)
{
    // The mask is fixed because the 0644 expected of shared.json depends on it; it belongs to the
    // whole process, hence the restore below.
    const mode_t previousMask = ::umask(022);
    ASSERT_TRUE(replaceFileAtomically("shared.json", "readable"));
    // Puts a readable file in place first: the next call must end at 0600 rather than carry over
    // the old file's 0644.
    ASSERT_TRUE(replaceFileAtomically("key.txt", "open", nullptr, 0644));
    EXPECT_TRUE(replaceFileAtomically("key.txt", "secret", nullptr, 0600));
    ::umask(previousMask);
    const auto permissions = [&](const char* name) {
        return std::filesystem::status(dir() / name).permissions() & std::filesystem::perms::all;
    };
    EXPECT_EQ(permissions("shared.json"), std::filesystem::perms(0644));
    EXPECT_EQ(permissions("key.txt"), std::filesystem::perms(0600));
    EXPECT_EQ(readFile("key.txt"), "secret");
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"key.txt", "shared.json"}));
}

TEST_F(FilesTest, AFailedReplacementLeavesTheOldFileAndNoTemporaryFile)
{
    writeFile("state.json", "old content");
    std::filesystem::create_directories("busy/inside");
    {
        // 4096 bytes cannot fit under 64, so writing the new content fails part of the way. The
        // limit ends with this block, before the other cases need to write.
        FileSizeLimit limit(64);
        FileReplaceFailure failure = FileReplaceFailure::None;
        EXPECT_FALSE(replaceFileAtomically("state.json", std::string(4096, 'n'), &failure));
        EXPECT_EQ(failure, FileReplaceFailure::CannotWrite);
    }
    EXPECT_EQ(readFile("state.json"), "old content");

    // The rename fails: a folder that is not empty stands in the target's place.
    FileReplaceFailure failure = FileReplaceFailure::None;
    EXPECT_FALSE(replaceFileAtomically("busy", "new", &failure));
    EXPECT_EQ(failure, FileReplaceFailure::CannotWrite);
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"busy", "state.json"}));
    EXPECT_EQ(entries(dir() / "busy"), std::vector<std::string>{"inside"});

    // No temporary file can be made where the folder does not exist.
    EXPECT_FALSE(replaceFileAtomically("missing/state.json", "new", &failure));
    EXPECT_EQ(failure, FileReplaceFailure::CannotCreate);
}

TEST_F(FilesTest, ReadsAtAnOffsetUpToTheFilesEnd)
{
    writeFile(dir() / "data", "0123456789");
    const int fd = ::open((dir() / "data").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        uint64_t offset;
        size_t length;
        // At offset 6 only 10 - 6 = 4 bytes are left of the 100 asked for, so the read comes back
        // short. At the end (10) and past it (50) it gives nothing.
        std::string expected;
    } cases[] = {{0, 10, "0123456789"}, {3, 4, "3456"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}};
    for (const auto& c : cases) {
        std::string buffer(c.length, '\0');
        const ssize_t got = readAt(fd, buffer.data(), buffer.size(), c.offset);
        // A negative count becomes 0 first; cast directly to size_t it would be a huge length.
        EXPECT_EQ(std::string(buffer.data(), got < 0 ? 0 : static_cast<size_t>(got)), c.expected) << c.offset;
    }
    ::close(fd);
    char byte = 0;
    EXPECT_EQ(readAt(fd, &byte, 1, 0), -1);  // closed: the read fails
}

TEST_F(FilesTest, ReadsOnlyARegularFileWithinItsLimitAndNeverWaits)
{
    writeFile("settings.json", "{\"a\":1}");
    // One byte over the 4096 allowed in the loop, and exactly at the limit of 4097 used after it,
    // which shows that the limit itself is still accepted.
    writeFile("large.json", std::string(4097, 'x'));
    std::filesystem::create_directory("folder");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);  // no writer: an open that blocks would hang here
    std::filesystem::create_symlink("settings.json", "link.json");
    struct Case {
        const char* path;
        FileReadFailure failure;
        const char* content;
    };
    for (const Case& c :
         {Case{"settings.json", FileReadFailure::None, "{\"a\":1}"},
          Case{"link.json", FileReadFailure::None, "{\"a\":1}"}, Case{"missing.json", FileReadFailure::Missing, ""},
          Case{"missing/settings.json", FileReadFailure::Missing, ""},
          Case{"large.json", FileReadFailure::TooLarge, ""}, Case{"folder", FileReadFailure::NotRegular, ""},
          Case{"fifo", FileReadFailure::NotRegular, ""}, Case{"/dev/zero", FileReadFailure::NotRegular, ""},
          Case{"/dev/null", FileReadFailure::NotRegular, ""}}) {
        const FileReadResult read = readRegularFile(c.path, 4096);
        EXPECT_EQ(read.failure, c.failure) << c.path << ": " << read.reason();
        EXPECT_EQ(read.content, c.content) << c.path;
        EXPECT_EQ(static_cast<bool>(read), c.failure == FileReadFailure::None) << c.path;
    }
    EXPECT_EQ(readRegularFile("large.json", 4097).content.size(), 4097u);
    EXPECT_EQ(readRegularFile("fifo", 4096).reason(), "is not a regular file");
}

TEST_F(FilesTest, AFileThatGrowsPastTheLimitWhileReadIsTooLarge)
{
    // A file of the kernel's own reports its size as 0 and yields more: the limit still holds.
    const FileReadResult read = readRegularFile("/proc/self/maps", 16);
    EXPECT_EQ(read.failure, FileReadFailure::TooLarge);
    EXPECT_TRUE(read.content.empty());
    // The same file is read under a limit of 1,048,576 bytes, so the failure above came from the
    // limit and not from the kind of file.
    EXPECT_TRUE(readRegularFile("/proc/self/maps", 1 << 20));
}
