#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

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
        getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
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
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(FilesTest, ReplacesOrCreatesTheWholeFile)
{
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
    const mode_t previousMask = ::umask(022);
    ASSERT_TRUE(replaceFileAtomically("shared.json", "readable"));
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
