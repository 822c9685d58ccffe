#include <signal.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/ConsoleFixture.h"
#include "download/archive/InstallRecord.h"
#include "launch/SettingsFile.h"
#include "support/Nginx.h"
#include "support/ZipArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

// A game whose next version drops an archive, served by a real nginx. Version 1 is a.zip and b.zip;
// version 2 keeps b.zip, drops a.zip (the CDN no longer has it) and brings c.zip, which holds two
// of a's files again: one with new content, one exactly as a had it.
class DroppedArchives : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        if (!Nginx::available())
            GTEST_SKIP() << Nginx::binary << " is not installed (scripts/setup installs nginx-light)";
        fs::create_directories(dir() / "content");
        cdn = std::make_unique<Nginx>(Nginx::Options{dir() / "content", dir() / "nginx", false, "", "", ""});
        std::string error;
        ASSERT_TRUE(cdn->start(&error)) << error;
    }

    // The archives on the CDN, made once, and a configuration that lists `listed` of them.
    void publish(const std::map<std::string, ZipFiles>& archives, const std::vector<std::string>& listed)
    {
        for (const auto& [name, files] : archives) {
            if (!fs::exists(dir() / "content" / name)) {
                ASSERT_TRUE(makeZipArchive(dir() / "content" / name, files));
            }
        }
        std::string config = R"({"mode":"cdn","url":[)";
        for (size_t i = 0; i < listed.size(); ++i)
            config += (i ? ",\"" : "\"") + cdn->url("/" + listed[i]) + "\"";
        publisher.setConfig(config + "]}");
    }

    // A run of the console program; its output is this run's alone.
    std::unique_ptr<ProgramProcess> run(std::map<std::string, std::string> env = {})
    {
        fs::remove(dir() / "output.txt");
        auto process = startConsole({"--install-dir", "game"}, false, {}, std::move(env));
        EXPECT_TRUE(process->wait(120s)) << process->output();
        return process;
    }

    // Version 1 installed from scratch, then the player's doing: a setting of a.zip changed, a
    // file of the player's in a folder of a.zip, a save of the player's.
    void installFirstVersionAndPlay()
    {
        fs::remove_all(gameDir());
        fs::remove(runDir() / "VOXANE.ini");
        publish(versionOne(), {"a.zip", "b.zip"});
        auto first = run();
        ASSERT_EQ(first->exitCode(), 0) << first->output();
        writeFile(gameDir() / "Game" / "settings.cfg", "volume=9");
        writeFile(gameDir() / "Game" / "a" / "mine.txt", "mine");
        fs::create_directories(gameDir() / "saves");
        writeFile(gameDir() / "saves" / "slot1.sav", "progress");
        publish(versionTwo(), {"b.zip", "c.zip"});
    }

    static std::map<std::string, ZipFiles> versionOne()
    {
        return {{"a.zip",
                 {{"Game/a/one.bin", std::string(300000, 'o')},
                  {"Game/a/deep/two.txt", "two"},
                  {"Game/settings.cfg", "volume=5"},
                  {"Game/shared.txt", "shared, as a had it"},
                  {"Game/same.txt", "the same in a and c"}}},
                {"b.zip", {{"Game/b/three.bin", std::string(5000, '3')}, {"Game/readme.txt", "read me"}}}};
    }
    static std::map<std::string, ZipFiles> versionTwo()
    {
        auto archives = versionOne();
        archives["c.zip"] = {{"Game/c/four.txt", "four"},
                             {"Game/shared.txt", "shared, as c has it"},
                             {"Game/same.txt", "the same in a and c"}};
        return archives;
    }

    // Version 2 exactly, with the player's files; its record and its completed list.
    void expectSecondVersion(const std::string& output)
    {
        EXPECT_EQ(treeFiles(gameDir()), (Tree{{"Game/b/three.bin", std::string(5000, '3')},
                                              {"Game/readme.txt", "read me"},
                                              {"Game/c/four.txt", "four"},
                                              {"Game/shared.txt", "shared, as c has it"},
                                              {"Game/same.txt", "the same in a and c"},
                                              {"Game/settings.cfg", "volume=9"},
                                              {"Game/a/mine.txt", "mine"},
                                              {"saves/slot1.sav", "progress"}}))
            << output;
        EXPECT_FALSE(fs::exists(gameDir() / "Game" / "a" / "deep")) << "the folder the removal emptied goes";
        EXPECT_EQ(completed(), (std::vector<std::string>{"b.zip", "c.zip"}));
        InstallRecord expected;
        auto archives = versionTwo();
        for (const std::string name : {"b.zip", "c.zip"}) {
            for (const auto& [entry, content] : archives[name])
                expected.archives[name].push_back(recorded(entry, content));
        }
        // Every file carries its stamp, taken as it was recorded; the rest is what the archives hold.
        InstallRecord record = readInstallRecord(gameDir().string()).record;
        for (auto& [name, files] : record.archives) {
            for (RecordedFile& file : files) {
                EXPECT_TRUE(file.stamp) << name << ": " << file.name;
                file.stamp.reset();
            }
        }
        EXPECT_EQ(record, expected);
    }

    static RecordedFile recorded(const std::string& name, const std::string& content)
    {
        return RecordedFile{name, content.size(),
                            static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                          static_cast<uInt>(content.size())))};
    }
    std::vector<std::string> completed() const
    {
        const auto install = readRecordedInstall(readFile(runDir() / "VOXANE.ini"));
        return install ? install->completed : std::vector<std::string>{};
    }
    std::vector<std::string> recordedArchives() const
    {
        std::vector<std::string> names;
        for (const auto& [name, files] : readInstallRecord(gameDir().string()).record.archives)
            names.push_back(name);
        return names;
    }

    std::unique_ptr<Nginx> cdn;
};

// The dropped archive's files go, with the folders this empties; what the player changed or made
// stays (the terminal names the changed file), and so does every file the new version brings
// again, even one exactly as the dropped archive had it. The dropped archive need not be on the
// CDN any more.
TEST_F(DroppedArchives, ANewVersionRemovesWhatItDroppedAndNothingElse)
{
    installFirstVersionAndPlay();
    EXPECT_EQ(recordedArchives(), (std::vector<std::string>{"a.zip", "b.zip"}));
    fs::remove(dir() / "content" / "a.zip");

    auto second = run();
    EXPECT_EQ(second->exitCode(), 0) << second->output();
    const std::string out = second->output();
    EXPECT_NE(out.find("Game/settings.cfg stays: it was changed after it was installed\n"), std::string::npos) << out;
    expectSecondVersion(out);

    // Once done, a run finds nothing to do.
    auto third = run();
    EXPECT_EQ(third->exitCode(), 0) << third->output();
    EXPECT_EQ(third->output().find("no longer uses"), std::string::npos) << third->output();
    expectSecondVersion(third->output());
}

// Killed at each step of the new version's install and removal, then run again: the end is
// version 2 exactly, whichever step the kill cut.
TEST_F(DroppedArchives, AKillAtAnyStepEndsExactAfterTheNextRun)
{
    struct Point {
        const char* killAt;
        // The state the kill left: what is recorded, what is complete, whether a's big file is there.
        std::vector<std::string> record, complete;
        bool aFilesThere;
    };
    const Point points[] = {
        // c.zip recorded, not yet complete: the next run fetches it again.
        {"archive-recorded", {"a.zip", "b.zip", "c.zip"}, {"a.zip", "b.zip"}, true},
        // Removing a's files, two of them handled (in path order: Game/a/deep/two.txt, Game/a/one.bin).
        {"dropped-file-removed:2", {"a.zip", "b.zip", "c.zip"}, {"a.zip", "b.zip", "c.zip"}, false},
        {"dropped-files-removed", {"a.zip", "b.zip", "c.zip"}, {"a.zip", "b.zip", "c.zip"}, false},
        // The record no longer names a.zip, VOXANE.ini still does.
        {"dropped-record-written", {"b.zip", "c.zip"}, {"a.zip", "b.zip", "c.zip"}, false},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.killAt);
        installFirstVersionAndPlay();
        auto killed = run({{"VOXANE_KILL_AT", point.killAt}});
        ASSERT_EQ(killed->termSignal(), SIGKILL) << killed->output();
        EXPECT_EQ(recordedArchives(), point.record);
        EXPECT_EQ(completed(), point.complete);
        EXPECT_EQ(fs::exists(gameDir() / "Game" / "a" / "one.bin"), point.aFilesThere);

        auto resumed = run();
        EXPECT_EQ(resumed->exitCode(), 0) << resumed->output();
        expectSecondVersion(resumed->output());
    }
}

// What the record does not know. A dropped archive it lacks (installed by a version before it)
// leaves its files where they are and the completed list. A listed archive it lacks has its
// directory read from the CDN, so that a file it shares with a dropped archive stays; while that
// directory cannot be read, nothing is removed.
TEST_F(DroppedArchives, WhatTheRecordDoesNotKnowStays)
{
    const std::map<std::string, ZipFiles> archives = {{"a.zip", {{"Game/x.txt", "x"}, {"Game/both.txt", "in a and b"}}},
                                                      {"b.zip", {{"Game/both.txt", "in a and b"}, {"Game/y.txt", "y"}}},
                                                      {"d.zip", {{"Game/d/old.txt", "d"}}}};
    publish(archives, {"a.zip", "b.zip", "d.zip"});
    auto first = run();
    ASSERT_EQ(first->exitCode(), 0) << first->output();
    // As if a version before the record had installed b.zip and d.zip.
    InstallRecord record = readInstallRecord(gameDir().string()).record;
    record.archives.erase("b.zip");
    record.archives.erase("d.zip");
    ASSERT_TRUE(writeInstallRecord(gameDir().string(), record));
    const Tree all = treeFiles(gameDir());

    publish(archives, {"b.zip"});
    fs::rename(dir() / "content" / "b.zip", dir() / "b.zip");
    auto unknown = run();
    EXPECT_EQ(unknown->exitCode(), 0) << unknown->output();
    EXPECT_EQ(treeFiles(gameDir()), all) << unknown->output();
    EXPECT_EQ(recordedArchives(), std::vector<std::string>{"a.zip"});

    fs::rename(dir() / "b.zip", dir() / "content" / "b.zip");
    auto known = run();
    EXPECT_EQ(known->exitCode(), 0) << known->output();
    EXPECT_NE(
        known->output().find("d.zip: no longer listed; the files it put in place were not recorded, so they stay"),
        std::string::npos)
        << known->output();
    EXPECT_EQ(treeFiles(gameDir()),
              (Tree{{"Game/both.txt", "in a and b"}, {"Game/y.txt", "y"}, {"Game/d/old.txt", "d"}}));
    EXPECT_EQ(completed(), std::vector<std::string>{"b.zip"});
    EXPECT_TRUE(recordedArchives().empty());
}

}  // namespace
