#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "launch/Preferences.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

using PreferencesFile = Sandbox;

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(PreferencesFile, LivesInTheUsersConfigurationFolder)
{
    {
        ScopedEnvironment xdg("XDG_CONFIG_HOME", "/x/config");
        ScopedEnvironment home("HOME", "/home/player");
        EXPECT_EQ(preferencesPath(), "/x/config/voxane-downloader/preferences.json");
    }
    {
        ScopedEnvironment xdg("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
        ScopedEnvironment home("HOME", "/home/player");
        EXPECT_EQ(preferencesPath(), "/home/player/.config/voxane-downloader/preferences.json");
    }
    {
        ScopedEnvironment xdg("XDG_CONFIG_HOME", nullptr);
        ScopedEnvironment home("HOME", nullptr);
        EXPECT_EQ(preferencesPath(), "");
        EXPECT_FALSE(writePreferences(preferencesPath(), Preferences{}));
    }
}

// Written into a folder that does not exist yet, read back as written.
TEST_F(PreferencesFile, RoundTrip)
{
    const fs::path path = dir() / "config" / "voxane-downloader" / "preferences.json";
    EXPECT_FALSE(readPreferences(path.string()));  // missing
    const Preferences chosen{5 << 20, 1 << 20};
    ASSERT_TRUE(writePreferences(path.string(), chosen));
    EXPECT_EQ(readFile(path), "{\"downloadRateLimit\":5242880,\"uploadRateLimit\":1048576}\n");
    EXPECT_EQ(readPreferences(path.string()), chosen);
    // Nothing but the file is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    // A language, once chosen, is written and read back.
    const Preferences english{0, 0, TextLanguage::English};
    ASSERT_TRUE(writePreferences(path.string(), english));
    EXPECT_EQ(readFile(path), "{\"downloadRateLimit\":0,\"uploadRateLimit\":0,\"language\":\"en\"}\n");
    EXPECT_EQ(readPreferences(path.string()), english);
}

// A file that is not ours in every part counts as damaged (nullopt: the defaults, the file left
// alone); members we do not know and members left out are fine.
TEST_F(PreferencesFile, DamagedFilesGiveNoPreferences)
{
    struct Case {
        const char* what;
        std::string text;
        std::optional<Preferences> expected;
    };
    const Case cases[] = {
        {"cut", "{\"downloadRateLimit\": 1048576,", std::nullopt},
        {"empty", "", std::nullopt},
        {"an array", "[1, 2]", std::nullopt},
        {"negative", "{\"downloadRateLimit\": -1}", std::nullopt},
        {"a fraction", "{\"uploadRateLimit\": 1.5}", std::nullopt},
        {"a text", "{\"downloadRateLimit\": \"5M\"}", std::nullopt},
        {"beyond 64 bits", "{\"downloadRateLimit\": 18446744073709551615}", std::nullopt},
        {"nested too deep", std::string(100, '[') + std::string(100, ']'), std::nullopt},
        {"left out", "{}", Preferences{}},
        {"one member", "{\"uploadRateLimit\": 524288}", Preferences{0, 524288}},
        {"unknown members", "{\"theme\": \"dark\", \"downloadRateLimit\": 0}", Preferences{}},
        {"a language", "{\"language\": \"zh_TW\"}", Preferences{0, 0, TextLanguage::TraditionalChinese}},
        // A language this version does not know (or not a name) is no choice; the limits stay.
        {"another language", "{\"language\": \"ja\", \"uploadRateLimit\": 1024}", Preferences{0, 1024}},
        {"a language that is no name", "{\"language\": 1}", Preferences{}},
        {"byte-order mark", "\xEF\xBB\xBF{\"downloadRateLimit\": 1024}", Preferences{1024, 0}},
    };
    for (const Case& c : cases) {
        writeFile(dir() / "preferences.json", c.text);
        EXPECT_EQ(readPreferences((dir() / "preferences.json").string()), c.expected) << c.what;
    }
    // A folder where the file should be, a FIFO (without a writer: it must not hold the window's
    // start) and a device are no preferences either.
    fs::create_directories(dir() / "folder.json");
    EXPECT_FALSE(readPreferences((dir() / "folder.json").string()));
    ASSERT_EQ(::mkfifo((dir() / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(readPreferences((dir() / "fifo.json").string()));
    EXPECT_FALSE(readPreferences("/dev/zero"));
}

// A failed write leaves the old file as it was.
TEST_F(PreferencesFile, AFailedWriteKeepsTheOldFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder";
    const fs::path folder = dir() / "locked";
    fs::create_directories(folder);
    ASSERT_TRUE(writePreferences((folder / "preferences.json").string(), Preferences{1, 2}));
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(writePreferences((folder / "preferences.json").string(), Preferences{3, 4}));
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(readPreferences((folder / "preferences.json").string()), (Preferences{1, 2}));
}

}  // namespace
