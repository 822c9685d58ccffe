#include <signal.h>

#include <zip.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleFixture.h"
#include "console/GameArchives.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Game = std::map<std::string, std::vector<GameFile>>;  // archive name -> its files

// A game of two archives of 40 files each: three stored media files, deflated and stored texts.
Game firstVersion()
{
    Game game;
    uint32_t seed = 11;
    for (int a = 1; a <= 2; ++a) {
        std::vector<GameFile>& files = game["Pack" + std::to_string(a) + "-v1.zip"];
        const std::string folder = "Voxane/Data/Pack" + std::to_string(a) + "/";
        for (int f = 0; f < 40; ++f) {
            if (f < 3)
                files.push_back({folder + "media" + std::to_string(f) + ".pak", makeContent(700 << 10, ++seed), false});
            else
                files.push_back({folder + "table" + std::to_string(f) + ".txt",
                                 textContent(((f * 7919) % 40 + 8) << 10, ++seed), f % 3 != 0});
        }
    }
    return game;
}

// The next version under new archive names: per archive one media file and one text changed, one
// text dropped and one added. changed: the names of the entries it brings anew.
Game nextVersion(const Game& before, std::vector<std::string>& changed)
{
    Game game;
    uint32_t seed = 500;
    for (const auto& [name, files] : before) {
        std::string next = name;
        next.replace(next.find("-v1"), 3, "-v2");
        std::vector<GameFile> updated = files;
        updated[0].content = makeContent(700 << 10, ++seed);
        updated[4].content = textContent(updated[4].content.size() + 100, ++seed);
        updated.erase(updated.begin() + 10);
        updated.push_back({updated[0].name.substr(0, updated[0].name.rfind('/')) + "/added.txt",
                           textContent(30 << 10, ++seed), true});
        for (const GameFile* file : {&updated[0], &updated[4], &updated.back()})
            changed.push_back(file->name);
        game[next] = std::move(updated);
    }
    return game;
}

class Update : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        if (!Nginx::available())
            GTEST_SKIP() << Nginx::binary << " is not installed (scripts/setup installs nginx-light)";
        fs::create_directories(content());
    }

    fs::path content() const { return dir() / "content"; }

    // Writes the version's archives to the CDN's folder, with their manifests (the publisher's
    // tool), and configures them.
    template <typename Server> void publish(const Server& cdn, const Game& game)
    {
        std::vector<std::string> args = {"describe", "--base-url", cdn.url("/").substr(0, cdn.url("/").size() - 1)};
        std::string urls;
        for (const auto& [name, files] : game) {
            writeArchive(content() / name, files);
            args.push_back((content() / name).string());
            urls += (urls.empty() ? "\"" : ",\"") + cdn.url("/" + name) + "\"";
        }
        fs::remove(dir() / "describe.txt");
        ProgramProcess describe({ProgramProcess::binary("voxane-publisher"),
                                 args,
                                 dir(),
                                 {},
                                 dir() / "describe.txt",
                                 false,
                                 {},
                                 dir() / "describe-error.txt"});
        ASSERT_TRUE(describe.wait(60s));
        ASSERT_EQ(describe.exitCode(), 0) << readFile(dir() / "describe-error.txt");
        publisher.setConfig(R"({"mode":"cdn","url":[)" + urls + "]," + describe.output() + "}");
    }

    std::unique_ptr<ProgramProcess> run(std::vector<std::string> args, std::chrono::seconds limit = 120s)
    {
        fs::remove(dir() / "output.txt");
        auto process = startConsole(std::move(args));
        EXPECT_TRUE(process->wait(limit)) << process->output();
        return process;
    }

    // The game folder's files, the program's own (lock, install record) left out.
    std::map<std::string, std::string> gameFiles() const
    {
        auto files = treeFiles(gameDir());
        std::erase_if(files, [](const auto& item) { return fs::path(item.first).filename().string()[0] == '.'; });
        return files;
    }

    // What the folder must hold with this version in place, and the player's own files.
    static std::map<std::string, std::string> expectedTree(const Game& game,
                                                           const std::map<std::string, std::string>& own)
    {
        std::map<std::string, std::string> files = own;
        for (const auto& [name, list] : game)
            for (const GameFile& file : list)
                files[file.name] = file.content;
        return files;
    }

    // The compressed bytes of these entries in the archives of the folder.
    int64_t compressedBytes(const Game& game, const std::vector<std::string>& names) const
    {
        int64_t bytes = 0;
        for (const auto& [name, files] : game) {
            int error = 0;
            zip_t* zip = zip_open((content() / name).c_str(), ZIP_RDONLY, &error);
            EXPECT_NE(zip, nullptr);
            for (const std::string& entry : names) {
                zip_stat_t st;
                if (zip && zip_stat(zip, entry.c_str(), 0, &st) == 0)
                    bytes += static_cast<int64_t>(st.comp_size);
            }
            if (zip)
                zip_discard(zip);
        }
        return bytes;
    }

    // The bytes that the directories and manifests may cost: each manifest twice (the downloader
    // looks at a file's first bytes before it asks for the rest), and the first look at each
    // archive's end, which holds the whole directory of archives this small.
    int64_t listingBytes(const Game& game) const
    {
        int64_t bytes = 0;
        for (const auto& [name, files] : game)
            bytes += 2 * static_cast<int64_t>(fs::file_size(content() / (name + ".manifest.json"))) + (16 << 10);
        return bytes;
    }

    // nginx started on the content folder (cdnServer), and the first version published on it and
    // installed into a new folder "game".
    void installFirstVersion(const Game& first)
    {
        cdnServer = std::make_unique<Nginx>(Nginx::Options{content(), dir() / "nginx", false, "", "", ""});
        std::string error;
        ASSERT_TRUE(cdnServer->start(&error)) << error;
        publish(*cdnServer, first);
        auto installed = run({"--install-dir", "game"});
        ASSERT_EQ(installed->exitCode(), 0) << installed->output();
    }

    void writePlayerFiles()
    {
        for (const auto& [path, text] : playerFiles) {
            fs::create_directories((gameDir() / path).parent_path());
            writeFile(gameDir() / path, text);
        }
    }

    const std::map<std::string, std::string> playerFiles = {{"saves/slot1.sav", "progress"},
                                                            {"Voxane/Data/Pack1/mod.txt", "a mod"}};
    std::unique_ptr<Nginx> cdnServer;
};

}  // namespace

// An update fetches, beside the directories and manifests, only the entries that changed or were
// added (nginx's log counts every byte it sent), keeps the player's files, and ends with the new
// version exactly. A reinstall into the same folder after VOXANE.ini is lost fetches only the
// directories and manifests.
TEST_F(Update, AnUpdateAndAReinstallFetchOnlyWhatDiffers)
{
    const Game first = firstVersion();
    ASSERT_NO_FATAL_FAILURE(installFirstVersion(first));
    Nginx& cdn = *cdnServer;
    writePlayerFiles();

    std::vector<std::string> changed;
    const Game second = nextVersion(first, changed);
    publish(cdn, second);
    size_t logBefore = cdn.accessLog().size();
    auto updated = run({});
    EXPECT_EQ(updated->exitCode(), 0) << updated->output();
    EXPECT_NE(updated->lastLine().find("; fetched "), std::string::npos) << updated->output();
    const int64_t changedBytes = compressedBytes(second, changed);
    int64_t served = cdn.bodyBytesSent(logBefore);
    EXPECT_LE(served, changedBytes * 3 / 2 + listingBytes(second)) << updated->output();
    EXPECT_GE(served, changedBytes);
    const auto expected = expectedTree(second, playerFiles);
    EXPECT_EQ(gameFiles(), expected);

    fs::remove(runDir() / "VOXANE.ini");
    logBefore = cdn.accessLog().size();
    auto reinstalled = run({"--install-dir", "game"});
    EXPECT_EQ(reinstalled->exitCode(), 0) << reinstalled->output();
    served = cdn.bodyBytesSent(logBefore);
    EXPECT_LE(served, listingBytes(second)) << reinstalled->output();
    EXPECT_EQ(gameFiles(), expected);
    EXPECT_NE(readFile(runDir() / "VOXANE.ini").find("Pack2-v2.zip"), std::string::npos);
}

// An update reads again only the files changed since their archive was recorded; the others it
// knows by their stamps. A game file that a tool rewrote with its size and time as they were is
// read, found changed and fetched anew. A reinstall after VOXANE.ini is lost reads every file.
TEST_F(Update, OnlyFilesChangedSinceTheyWereRecordedAreReadAgain)
{
    const Game first = firstVersion();
    ASSERT_NO_FATAL_FAILURE(installFirstVersion(first));
    Nginx& cdn = *cdnServer;
    const GameFile& altered = first.begin()->second[5];  // one the next version keeps as it is
    const fs::path alteredPath = gameDir() / altered.name;
    const auto time = fs::last_write_time(alteredPath);
    std::string bytes = altered.content;
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    writeFile(alteredPath, bytes);
    fs::last_write_time(alteredPath, time);

    // The files known unchanged, as the update's lines for its archives count them.
    const auto knownUnchanged = [](const std::string& output) {
        const std::string counted = " known unchanged";
        int known = 0;
        for (size_t at = output.find(counted); at != std::string::npos; at = output.find(counted, at + 1)) {
            const size_t from = output.rfind(' ', at - 1) + 1;
            known += std::stoi(output.substr(from, at - from));
        }
        return known;
    };
    std::vector<std::string> changed;
    const Game second = nextVersion(first, changed);
    publish(cdn, second);
    auto updated = run({});
    EXPECT_EQ(updated->exitCode(), 0) << updated->output();
    EXPECT_EQ(gameFiles(), expectedTree(second, {}));
    // Per archive 40 files, of which 3 are changed or new; and the one altered.
    EXPECT_EQ(knownUnchanged(updated->output()), 2 * (40 - 3) - 1) << updated->output();

    fs::remove(runDir() / "VOXANE.ini");
    auto reinstalled = run({"--install-dir", "game"});
    EXPECT_EQ(reinstalled->exitCode(), 0) << reinstalled->output();
    EXPECT_NE(reinstalled->output().find(" 0 known unchanged"), std::string::npos) << reinstalled->output();
    EXPECT_EQ(knownUnchanged(reinstalled->output()), 0) << reinstalled->output();
    EXPECT_EQ(gameFiles(), expectedTree(second, {}));
}

// A CDN that serves other bytes than the manifest vouches for — an archive whose changed entry
// has the same size and CRC-32 ("plumless" and "buckeroo" share theirs), so its directory agrees
// with the manifest — never gets them put in place: the run ends without success, the installed
// file keeps its old bytes, and nothing is recorded.
TEST_F(Update, BytesTheManifestDoesNotVouchForAreNeverPutInPlace)
{
    Game first = firstVersion();
    ASSERT_NO_FATAL_FAILURE(installFirstVersion(first));
    Nginx& cdn = *cdnServer;

    std::vector<std::string> changed;
    Game second = nextVersion(first, changed);
    GameFile& target = second.begin()->second[4];
    target.content.replace(0, 8, "plumless");
    publish(cdn, second);
    Game forged = second;
    forged.begin()->second[4].content.replace(0, 8, "buckeroo");
    writeArchive(content() / forged.begin()->first, forged.begin()->second);

    auto updated = run({});
    EXPECT_EQ(updated->exitCode(), 1) << updated->output();
    EXPECT_NE(updated->lastLine().find("failed its checks"), std::string::npos) << updated->output();
    EXPECT_NE(updated->output().find("SHA-256"), std::string::npos) << updated->output();
    const auto files = gameFiles();
    EXPECT_NE(files.at(target.name).substr(0, 8), "buckeroo");
    EXPECT_EQ(files.at(target.name), first.begin()->second[4].content);
    EXPECT_EQ(readFile(runDir() / "VOXANE.ini").find(forged.begin()->first), std::string::npos);
    for (const auto& item : fs::directory_iterator(gameDir()))
        EXPECT_FALSE(item.path().filename().string().ends_with(".part")) << "left behind: " << item.path();
}

// Killed at each step of an update — reading the directories, fetching the entries, putting the
// held files in place — the next run goes on from what is there and ends with the new version
// exactly; until then every file is the old version's or the new one's, whole.
TEST_F(Update, AKilledUpdateEndsExactOnTheNextRun)
{
    const Game first = firstVersion();
    ASSERT_NO_FATAL_FAILURE(installFirstVersion(first));
    Nginx& cdn = *cdnServer;
    // Each step starts from the first version as installed.
    fs::copy(gameDir(), dir() / "first", fs::copy_options::recursive);
    fs::copy(runDir() / "VOXANE.ini", dir() / "first.ini");
    std::vector<std::string> changed;
    const Game second = nextVersion(first, changed);
    publish(cdn, second);
    const auto expected = expectedTree(second, {});

    // The killed runs get the new version from a server that holds the step long enough to be
    // hit: the first manifest's answer waits, or the entries' bytes come slowly.
    const std::string firstArchive = second.begin()->first;
    const auto slowServer = [&](bool slowManifest) {
        auto server = std::make_unique<FileServer>();
        for (const auto& [name, files] : second) {
            server->addFile("/" + name, readFile(content() / name));
            server->addFile("/" + name + ".manifest.json", readFile(content() / (name + ".manifest.json")));
        }
        FileServer::Answer slow;
        if (slowManifest) {
            slow.headDelay = 3s;
            server->script("/" + firstArchive + ".manifest.json", {}, slow);
        } else {
            slow.slowChunk = 16 << 10;
            slow.slowDelay = 100ms;
            server->script("/" + firstArchive, {FileServer::Answer{}}, slow);  // the directory comes at once
        }
        server->start();
        return server;
    };
    const struct {
        const char* label;
        std::function<bool(const FileServer&)> due;  // kill now; none: the program kills itself
        std::string killAt;                          // VOXANE_KILL_AT
    } steps[] = {
        {"reading directories",
         [&](const FileServer& server) { return !server.requests("/" + firstArchive + ".manifest.json").empty(); }, ""},
        {"fetching entries", [&](const FileServer& server) { return server.requests("/" + firstArchive).size() > 1; },
         ""},
        // The renames take too short a time to hit from outside: the program ends itself after the
        // first one.
        {"placing held files", {}, "entry-placed:1"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        fs::remove_all(gameDir());
        fs::copy(dir() / "first", gameDir(), fs::copy_options::recursive);
        fs::copy(dir() / "first.ini", runDir() / "VOXANE.ini", fs::copy_options::overwrite_existing);
        fs::remove(dir() / "output.txt");
        const auto server = slowServer(step.label == std::string("reading directories"));
        publish(*server, second);
        std::map<std::string, std::string> env;
        if (!step.killAt.empty())
            env["VOXANE_KILL_AT"] = step.killAt;
        auto killed = startConsole({}, false, {}, env);
        ASSERT_TRUE(waitFor([&] { return !killed->running() || (step.due && step.due(*server)); }, 60s, 1ms));
        killed->signal(SIGKILL);
        ASSERT_TRUE(killed->wait(10s));
        EXPECT_EQ(killed->termSignal(), SIGKILL) << "the run ended before the step: " << killed->output();
        if (!step.killAt.empty()) {
            // One of the first archive's three new files is in place, the others not yet.
            const auto now = gameFiles();
            const auto& files = second.begin()->second;
            const auto isNew = [&](const GameFile& file) {
                return now.count(file.name) && now.at(file.name) == file.content;
            };
            EXPECT_EQ(isNew(files[0]) + isNew(files[4]) + isNew(files.back()), 1);
        }
        // Every file is as it was or the new version's, whole.
        for (const auto& [path, text] : gameFiles()) {
            const bool old = std::any_of(first.begin(), first.end(), [&](const auto& archive) {
                return std::any_of(archive.second.begin(), archive.second.end(),
                                   [&](const GameFile& file) { return file.name == path && file.content == text; });
            });
            EXPECT_TRUE(old || (expected.count(path) && expected.at(path) == text)) << path;
        }
        publish(cdn, second);
        auto resumed = run({});
        EXPECT_EQ(resumed->exitCode(), 0) << resumed->output();
        EXPECT_EQ(gameFiles(), expected);
    }
}

// An update that changes most of an archive downloads it whole: the comparison stops once even
// the files it compared need too much of the archive, and what was fetched beside it meanwhile is
// thrown away, never put in place or left lying. The new version ends in place exactly, and
// nginx sends each archive whole.
TEST_F(Update, AMostlyChangedArchiveIsDownloadedWholeAndNothingFetchedAloneStays)
{
    const Game first = firstVersion();
    ASSERT_NO_FATAL_FAILURE(installFirstVersion(first));
    Nginx& cdn = *cdnServer;
    const auto ownFiles = [&] {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(gameDir()))
            if (item.path().filename().string()[0] == '.')
                names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto ownBefore = ownFiles();

    // The media files (compared first, the largest) mostly stay, so the entries found early are
    // fetched; then three texts in four change, far more than half of each archive.
    Game second;
    uint32_t seed = 900;
    for (const auto& [name, files] : first) {
        std::string next = name;
        next.replace(next.find("-v1"), 3, "-v2");
        std::vector<GameFile> updated = files;
        updated[0].content = makeContent(700 << 10, ++seed);
        for (size_t f = 3; f < updated.size(); ++f) {
            if (f % 4 != 0)
                updated[f].content = textContent(updated[f].content.size(), ++seed);
        }
        second[next] = std::move(updated);
    }
    publish(cdn, second);
    const size_t logBefore = cdn.accessLog().size();
    auto updated = run({});
    EXPECT_EQ(updated->exitCode(), 0) << updated->output();
    EXPECT_NE(updated->output().find("downloading the whole archive"), std::string::npos) << updated->output();
    int64_t archives = 0;
    for (const auto& [name, files] : second)
        archives += static_cast<int64_t>(fs::file_size(content() / name));
    EXPECT_GE(cdn.bodyBytesSent(logBefore), archives);
    EXPECT_EQ(gameFiles(), expectedTree(second, {}));
    EXPECT_EQ(ownFiles(), ownBefore);
}
