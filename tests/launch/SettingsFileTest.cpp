/*
 * Tests the settings file VOXANE.ini as a cycle: composeSettingsText makes the text,
 * writeSettingsFile puts it into the current folder, readSettingsFile returns it, and
 * applySettings carries it into the global launcherState. The read and write calls take no path,
 * so these tests depend on the current folder being the sandbox. What applySettings does depends
 * on state set beforehand, above all downloadMode, which has to be in place before the call.
 * Failures of reading and writing are seen as printed text, which DiagnosticCapture collects.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "support/DiagnosticCapture.h"
#include "support/Sandbox.h"

namespace {

class SettingsFileTest : public Sandbox {
protected:
    // What a run had in its state before the file was applied.
    void presetState(int32_t configuredMode)
    {
        // The reset comes first because it clears what is set below. "earlier.zip" then shows
        // whether names are appended or replace the list, and "/before" whether the folder was
        // touched.
        launcherState.resetForTesting();
        launcherState.downloadMode = configuredMode;
        launcherState.completedFiles = {"earlier.zip"};
        launcherState.installDir = L"/before";
    }

    // Sorted, because a directory iterator gives its entries in no particular order.
    std::vector<std::string> folderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(SettingsFileTest, WhatAFileDecides)
{
    // A file is taken whole or not at all when its shape is wrong: in "name not a string" the good
    // "a.zip" before the 2 is not added either. The mode beyond 32 bits is 4294967297, which is
    // 2^32 + 1; cut to 32 bits it would be 1 and pass for Cdn. For the nesting limit the outer
    // object counts too, so 63 arrays make 64 levels and 64 make 65.
    const struct {
        const char* what;
        std::string text;
        int32_t configuredMode;
        // What applySettings returns: true when the file's mode equals the configured one, or is
        // absent, and a dir is present, even an empty one. With an equal mode but no dir it
        // returns false and still appends the names, so false does not mean that the state is
        // unchanged.
        bool resumes;
        std::vector<std::string> completed;
        std::wstring installDir;
    } cases[] = {
        {"empty", "", Cdn, false, {"earlier.zip"}, L"/before"},
        {"not JSON", R"({"downloadMode":1,"dir":"/games")", Cdn, false, {"earlier.zip"}, L"/before"},
        {"byte-order mark",
         "\xEF\xBB\xBF{\"downloadMode\":1,\"dir\":\"/games\"}",
         Cdn,
         false,
         {"earlier.zip"},
         L"/before"},
        {"trailing comma", R"({"downloadMode":1,"dir":"/games",})", Cdn, false, {"earlier.zip"}, L"/before"},
        {"mode differs",
         R"({"downloadMode":1,"dir":"/games","dcomplete":["a.zip"]})",
         Cdn2,
         false,
         {"earlier.zip"},
         L"/before"},
        {"mode equal, no dir",
         R"({"downloadMode":3,"dcomplete":["a.zip","b.zip"]})",
         Cdn2,
         false,
         {"earlier.zip", "a.zip", "b.zip"},
         L"/before"},
        {"mode equal, with dir",
         R"({"downloadMode":2,"dir":"/games","dcomplete":["a.zip"]})",
         Bt,
         true,
         {"earlier.zip", "a.zip"},
         L"/games"},
        {"mode absent, with dir",
         R"({"dir":"/games","dcomplete":["a.zip"]})",
         Bt,
         true,
         {"earlier.zip", "a.zip"},
         L"/games"},
        {"first run's file", R"({"downloadMode":1,"dir":"/games"})", Cdn, true, {"earlier.zip"}, L"/games"},
        {"empty dir", R"({"downloadMode":1,"dir":""})", Cdn, true, {"earlier.zip"}, L""},
        {"whitespace around", " \n{ \"dir\" : \"/games\" }\r\n", Cdn, true, {"earlier.zip"}, L"/games"},
        {"dcomplete not an array", R"({"dir":"/games","dcomplete":"a.zip"})", Cdn, true, {"earlier.zip"}, L"/games"},
        {"first of two names counts", R"({"dir":"/one","dir":"/two","other":1})", Cdn, true, {"earlier.zip"}, L"/one"},
        {"Chinese folder",
         "{\"dir\":\"/home/p/\xE9\x81\x8A\xE6\x88\xB2\"}",
         Cdn,
         true,
         {"earlier.zip"},
         L"/home/p/\u904A\u6232"},
        // Documents of the wrong shape count like malformed ones.
        {"array", R"([{"dir":"/games"}])", Cdn, false, {"earlier.zip"}, L"/before"},
        {"mode as text", R"({"downloadMode":"1","dir":"/games"})", Cdn, false, {"earlier.zip"}, L"/before"},
        {"mode fractional", R"({"downloadMode":1.0,"dir":"/games"})", Cdn, false, {"earlier.zip"}, L"/before"},
        {"mode beyond 32 bits",
         R"({"downloadMode":4294967297,"dir":"/games"})",
         Cdn,
         false,
         {"earlier.zip"},
         L"/before"},
        {"dir not a string",
         R"({"downloadMode":1,"dir":7,"dcomplete":["a.zip"]})",
         Cdn,
         false,
         {"earlier.zip"},
         L"/before"},
        {"name not a string",
         R"({"downloadMode":1,"dir":"/games","dcomplete":["a.zip",2]})",
         Cdn,
         false,
         {"earlier.zip"},
         L"/before"},
        {"dir not UTF-8",
         "{\"downloadMode\":1,\"dir\":\"/games\xFF\",\"dcomplete\":[\"a.zip\"]}",
         Cdn,
         false,
         {"earlier.zip"},
         L"/before"},
        // Nesting: deep enough for any file of ours, and beyond the limit a malformed file, however
        // deep (the parser keeps no state on the stack).
        {"nested 64 deep",
         "{\"dir\":\"/games\",\"x\":" + std::string(63, '[') + std::string(63, ']') + "}",
         Cdn,
         true,
         {"earlier.zip"},
         L"/games"},
        {"nested 65 deep",
         "{\"dir\":\"/games\",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
         Cdn,
         false,
         {"earlier.zip"},
         L"/before"},
        {"a million [", std::string(1000000, '['), Cdn, false, {"earlier.zip"}, L"/before"},
        {"a million [] closed",
         "{\"dir\":\"/games\",\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}",
         Cdn,
         false,
         {"earlier.zip"},
         L"/before"},
        {"a million {", std::string(1000000, '{'), Cdn, false, {"earlier.zip"}, L"/before"},
    };
    for (const auto& c : cases) {
        // Set afresh for each case, since applySettings appends to the list and names would
        // otherwise carry over from one case to the next.
        presetState(c.configuredMode);
        EXPECT_EQ(applySettings(c.text), c.resumes) << c.what;
        EXPECT_EQ(launcherState.completedFiles, c.completed) << c.what;
        EXPECT_EQ(launcherState.installDir, c.installDir) << c.what;
    }
}

TEST_F(SettingsFileTest, ComposesTheCompactForm)
{
    const std::vector<std::string> two{"data1.zip", "data2.zip"};
    const std::string example = composeSettingsText(Cdn, L"D:\\Games\\Play", &two);
    EXPECT_EQ(example, R"({"downloadMode":1,"dir":"D:\\Games\\Play","dcomplete":["data1.zip","data2.zip"]})");
    // 80 characters with each of the folder's two backslashes written as two, and no spaces
    // between the members.
    EXPECT_EQ(example.size(), 80u);

    // An empty list and a null pointer differ: the empty list is written as "dcomplete":[], while
    // null leaves the member out.
    const std::vector<std::string> none;
    const struct {
        int32_t mode;
        std::wstring folder;
        const std::vector<std::string>* list;
        std::string text;
    } cases[] = {
        {Bt, L"/home/p/games", nullptr, R"({"downloadMode":2,"dir":"/home/p/games"})"},
        {-1, L"", &none, R"({"downloadMode":-1,"dir":"","dcomplete":[]})"},
        {Cdn, L"/home/p/\u904A\u6232", nullptr, "{\"downloadMode\":1,\"dir\":\"/home/p/\xE9\x81\x8A\xE6\x88\xB2\"}"},
        {Cdn, std::wstring(L"q\"b\\s/\b\t\n\f\r\x01\x0B\x1F\x7F", 15) + wchar_t(0), nullptr,
         R"({"downloadMode":1,"dir":"q\"b\\s/\b\t\n\f\r\u0001\u000B\u001F)"
         "\x7F"
         R"(\u0000"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(composeSettingsText(c.mode, c.folder, c.list), c.text);
}

TEST_F(SettingsFileTest, AWrittenFileIsReadBackWholeHoweverLongTheList)
{
    EXPECT_EQ(readSettingsFile(), "");  // first run: no file

    // The names alone come to 120 * 20 + 250 = 2650 characters, since 10 of them have one digit,
    // 90 have two and 20 have three. That is well past the 2000 asserted below.
    std::vector<std::string> names;
    for (int i = 0; i < 120; ++i)
        names.push_back("voxane-data-part" + std::to_string(i) + ".zip");
    const std::wstring folder = L"/home/p/\u904A\u6232 \"one\"";
    const std::string text = composeSettingsText(Cdn2, folder, &names);
    ASSERT_GT(text.size(), 2000u);
    writeSettingsFile(text);
    // No temporary file may be left beside the finished one.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"VOXANE.ini"});

    const std::string read = readSettingsFile();
    EXPECT_EQ(read, text);
    // The mode has to match the 3 in the file, or applySettings would ignore the folder and the
    // names. The list must be empty here too, because names are appended to it.
    launcherState.downloadMode = Cdn2;
    EXPECT_TRUE(applySettings(read));
    EXPECT_EQ(launcherState.installDir, folder);
    EXPECT_EQ(launcherState.completedFiles, names);

    // Every write replaces the whole file.
    writeSettingsFile(composeSettingsText(Cdn2, folder, nullptr));
    // This text is far shorter than the one before; writing over the old file without cutting it
    // would leave the tail of the long list behind.
    EXPECT_EQ(readSettingsFile(), "{\"downloadMode\":3,\"dir\":\"/home/p/\xE9\x81\x8A\xE6\x88\xB2 \\\"one\\\"\"}");

    // The text ends at the first zero byte.
    writeFile("VOXANE.ini", std::string("{\"dir\":\"/a\"}\0tail", 17));
    // The 17 given above is 12 characters of JSON, the zero and the 4 of "tail". Without a length
    // the string would end at the zero and the tail would never reach the file.
    EXPECT_EQ(readSettingsFile(), "{\"dir\":\"/a\"}");
}

// What is no file of ours ends like a file that cannot be read, at once: a FIFO never holds the
// start; and a temporary file a killed run left beside the file is removed, one of a running
// process's stays.
TEST_F(SettingsFileTest, AFifoIsUnusableAndKilledRunsLeaveNothingBehind)
{
    ASSERT_EQ(::mkfifo("VOXANE.ini", 0600), 0);
    DiagnosticCapture diagnostics;
    // Opening a FIFO for reading can wait for a writer without end, so a plain open would hang
    // here.
    EXPECT_EQ(readSettingsFile(), "");
    // The error number is printed in hexadecimal: 16 is 22 in decimal.
    EXPECT_EQ(diagnostics.take(), "Terminal failure: Unable to read from file.\n GetLastError=00000016\n");  // EINVAL
    std::filesystem::remove("VOXANE.ini");

    // A pid that ran and ended: no process has it now.
    const pid_t ended = ::fork();
    // The child leaves through _exit so that it runs none of the test program's exit handlers. The
    // parent then waits for it, because an ended child keeps its pid until it has been waited for.
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    // Temporary names carry the pid of their writer and then a number. The parent process is sure
    // to be another process that is still running, so its pid serves for the file that must stay.
    const std::string killed = "VOXANE.ini.tmp." + std::to_string(ended) + ".3";
    const std::string running = "VOXANE.ini.tmp." + std::to_string(::getppid()) + ".0";
    // The last two names do not fit the pattern, one having no number for a pid and the other
    // another beginning. The clean-up must leave them alone.
    for (const std::string& name : {killed, running, std::string("VOXANE.ini.tmp.x.1"), std::string("other.tmp.1.1")})
        writeFile(name, "{\"dir\":\"/half");
    // Writing is what triggers the clean-up of the leftovers.
    writeSettingsFile(R"({"downloadMode":1,"dir":"/games"})");
    EXPECT_EQ(readSettingsFile(), R"({"downloadMode":1,"dir":"/games"})");
    std::vector<std::string> kept = {"VOXANE.ini", "VOXANE.ini.tmp.x.1", running, "other.tmp.1.1"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(folderEntries(), kept);
}

TEST_F(SettingsFileTest, FailuresAreReportedOnlyWhereTheyWereBefore)
{
    // A read that fails is printed and counts as no file.
    std::filesystem::create_directory("VOXANE.ini");
    // take() hands over what was printed since the last call, so each check below sees the output
    // of its own step.
    DiagnosticCapture diagnostics;
    EXPECT_EQ(readSettingsFile(), "");
    EXPECT_EQ(diagnostics.take(),
              "Terminal failure: Unable to read from file.\n GetLastError=00000015\n");  // EISDIR

    // A write that cannot take the file's place is printed and leaves no temporary file.
    std::filesystem::create_directory("VOXANE.ini/inside");
    // A file cannot be renamed over a folder, so the new text gets as far as a temporary file and
    // fails at the last step.
    writeSettingsFile(R"({"downloadMode":1,"dir":"/games"})");
    EXPECT_EQ(diagnostics.take(), "Terminal failure: Unable to write to file.\n");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"VOXANE.ini"});
    EXPECT_TRUE(std::filesystem::is_directory("VOXANE.ini/inside"));

    // A folder that takes no new file at all: nothing is written and nothing reported.
    const auto gone = dir() / "gone";
    std::filesystem::create_directory(gone);
    // Linux lets a process stay in a folder that has been removed, but no file can be created
    // there. The write thus fails at its first step, before any text is written.
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    writeSettingsFile(R"({"downloadMode":1,"dir":"/games"})");
    EXPECT_EQ(diagnostics.take(), "");
    // Back to a folder that exists, so that whatever runs after this test does not start from the
    // removed one.
    std::filesystem::current_path(dir());
}
