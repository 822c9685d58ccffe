#include <signal.h>
#include <sys/stat.h>

#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleFixture.h"
#include "console/GameArchives.h"
#include "download/archive/Manifest.h"
#include "remote/RemoteConfig.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A game of four archives of 120 files each (a few large stored media files, many small deflated
// texts and tables), about 48 MiB in all.
std::map<std::string, std::vector<GameFile>> makeGame(const fs::path& content)
{
    fs::create_directories(content);
    std::map<std::string, std::vector<GameFile>> game;
    uint32_t seed = 7;
    for (int a = 1; a <= 4; ++a) {
        const std::string name = "VOXANE_" + std::to_string(a) + ".zip";
        std::vector<GameFile>& files = game[name];
        for (int f = 0; f < 120; ++f) {
            const std::string folder = "Voxane/Data/Pack" + std::to_string(a) + "/";
            if (f < 4)
                files.push_back(
                    {folder + "media" + std::to_string(f) + ".pak", makeContent(2800 << 10, ++seed), false});
            else
                files.push_back({folder + "table" + std::to_string(f) + ".txt",
                                 textContent(((f * 7919) % 40 + 8) << 10, ++seed), f % 3 != 0});
        }
        writeArchive(content / name, files);
    }
    return game;
}

class Verify : public ConsoleCdnFixture {
protected:
    void configure(const std::vector<std::string>& urls) { publisher.setConfig(deliveryConfig("cdn", urls)); }

    std::unique_ptr<ProgramProcess> run(std::vector<std::string> args, std::chrono::seconds limit = 120s)
    {
        fs::remove(dir() / "output.txt");
        auto process = startConsole(std::move(args));
        EXPECT_TRUE(process->wait(limit)) << process->output();
        return process;
    }

    void install()
    {
        auto process = run({"--install-dir", "game"});
        ASSERT_EQ(process->exitCode(), 0) << process->output();
    }

    static int64_t mtimeOf(const fs::path& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : -1;
    }
};

// Each kind of damage is found with its reason, and a repair puts every file back byte for byte
// with its time, fetching from the CDN only the damaged entries (and the directories): well under
// 1 % of the archives. Files the archives do not name are never touched, and VOXANE.ini stays as
// it was.
TEST_F(Verify, FindsAndRepairsEachKindOfDamageFetchingOnlyTheDamagedEntries)
{
    const auto game = makeGame(dir() / "content");
    Nginx cdn({dir() / "content", dir() / "nginx", false, "", "", ""});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    std::vector<std::string> urls;
    uint64_t archiveBytes = 0;
    for (const auto& [name, files] : game) {
        urls.push_back(cdn.url("/" + name));
        archiveBytes += fs::file_size(dir() / "content" / name);
    }
    configure(urls);
    install();
    const std::string settings = readFile(runDir() / "VOXANE.ini");

    auto sound = run({"--verify"});
    EXPECT_EQ(sound->exitCode(), 0) << sound->output();
    EXPECT_NE(sound->output().find("checked 480 files: 0 damaged, 0 repaired"), std::string::npos) << sound->output();

    const fs::path data = gameDir() / "Voxane" / "Data";
    const fs::path deleted = data / "Pack1" / "table5.txt";    // deflated
    const fs::path truncated = data / "Pack2" / "table6.txt";  // stored
    const fs::path flipped = data / "Pack3" / "table7.txt";    // deflated, size kept
    const fs::path replaced = data / "Pack4" / "table8.txt";   // deflated, a folder in its place
    const std::map<fs::path, std::string> before = {{deleted, readFile(deleted)},
                                                    {truncated, readFile(truncated)},
                                                    {flipped, readFile(flipped)},
                                                    {replaced, readFile(replaced)}};
    const int64_t extractedTime = mtimeOf(flipped);
    fs::remove(deleted);
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
    {
        std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        file.put('#');
    }
    fs::remove(replaced);
    fs::create_directory(replaced);
    // The player's own files: never touched, never counted.
    fs::create_directories(gameDir() / "saves");
    writeFile(gameDir() / "saves" / "slot1.sav", "progress");
    writeFile(data / "Pack1" / "mod.txt", "a mod");

    auto found = run({"--verify"});
    EXPECT_EQ(found->exitCode(), 1) << found->output();
    const std::string report = found->output();
    EXPECT_NE(report.find("missing  Voxane/Data/Pack1/table5.txt\n"), std::string::npos) << report;
    EXPECT_NE(report.find("size     Voxane/Data/Pack2/table6.txt\n"), std::string::npos) << report;
    EXPECT_NE(report.find("content  Voxane/Data/Pack3/table7.txt\n"), std::string::npos) << report;
    EXPECT_NE(report.find("missing  Voxane/Data/Pack4/table8.txt\n"), std::string::npos) << report;
    EXPECT_NE(report.find("checked 480 files: 4 damaged, 0 repaired"), std::string::npos) << report;
    EXPECT_TRUE(fs::is_directory(replaced));  // a verify changes nothing

    const size_t logBefore = cdn.accessLog().size();
    auto repaired = run({"--repair"});
    EXPECT_EQ(repaired->exitCode(), 0) << repaired->output();
    EXPECT_NE(repaired->output().find("checked 480 files: 4 damaged, 4 repaired"), std::string::npos)
        << repaired->output();
    const auto log = cdn.accessLog();
    const int64_t served = cdn.bodyBytesSent(logBefore);
    std::printf("repair: %lld bytes served of %llu archive bytes (%.3f %%) in %zu requests\n",
                static_cast<long long>(served), static_cast<unsigned long long>(archiveBytes),
                100.0 * static_cast<double>(served) / static_cast<double>(archiveBytes), log.size() - logBefore);
    EXPECT_LT(static_cast<double>(served), 0.01 * static_cast<double>(archiveBytes));
    for (size_t i = logBefore; i < log.size(); ++i)
        EXPECT_NE(log[i].find(" bytes="), std::string::npos) << "a request without a range: " << log[i];

    for (const auto& [path, content] : before) {
        ASSERT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_TRUE(readFile(path) == content) << path;
        EXPECT_EQ(mtimeOf(path), extractedTime) << path;
    }
    EXPECT_EQ(readFile(gameDir() / "saves" / "slot1.sav"), "progress");
    EXPECT_EQ(readFile(data / "Pack1" / "mod.txt"), "a mod");
    EXPECT_EQ(readFile(runDir() / "VOXANE.ini"), settings);
    for (const auto& item : fs::recursive_directory_iterator(gameDir()))
        EXPECT_FALSE(leftBehind(item.path())) << item.path();

    auto after = run({"--verify"});
    EXPECT_EQ(after->exitCode(), 0) << after->output();
}

// A repair's fetches follow the player's controls as an install's do: --limit-rate holds them (two
// 2.8 MiB entries at 1 MiB/s cannot arrive in much less than their bytes at the limit), Ctrl-Z
// ends the requests in flight while the program is stopped, and `fg` goes on from the bytes each
// entry has, to files identical to the archives'. Old code: Ctrl-Z or SIGCONT ended the repair.
TEST_F(Verify, ARepairFollowsTheLimitAndCtrlZ)
{
    const auto game = makeGame(dir() / "content");
    Nginx cdn({dir() / "content", dir() / "nginx", false, "", "", ""});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    std::vector<std::string> urls;
    for (const auto& [name, files] : game)
        urls.push_back(cdn.url("/" + name));
    configure(urls);
    install();
    const fs::path data = gameDir() / "Voxane" / "Data";
    const std::map<fs::path, std::string> before = {
        {data / "Pack1" / "media0.pak", readFile(data / "Pack1" / "media0.pak")},
        {data / "Pack3" / "media2.pak", readFile(data / "Pack3" / "media2.pak")}};
    for (const auto& [path, content] : before)
        fs::remove(path);
    constexpr double limit = 1 << 20;

    const size_t logBefore = cdn.accessLog().size();
    auto repair = startConsole({"--repair", "--limit-rate", "1M"}, true);
    ASSERT_TRUE(waitFor([&] { return repair->output().find("修復遊戲檔案") != std::string::npos; }, 60s))
        << repair->output();
    const auto fetchStart = std::chrono::steady_clock::now();
    // An entry's bytes arrive into its temporary file beside the game's files.
    auto entryArriving = [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(gameDir(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().filename().string().rfind(".voxane-extract-", 0) == 0 && it->is_regular_file(ec) &&
                it->file_size(ec) > (256u << 10))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitFor(entryArriving, 30s)) << repair->output();
    ASSERT_TRUE(repair->blocks(SIGTSTP));
    repair->signal(SIGTSTP);
    ASSERT_TRUE(waitFor([&] { return processState(repair->pid()) == 'T'; }, 10s)) << repair->output();
    const auto stoppedAt = std::chrono::steady_clock::now();
    // Stopped: both entries' requests have ended (nginx logs a request when it ends), although
    // neither entry is complete.
    struct Range {
        unsigned long long first = 0, last = 0;
    };
    auto entryRequests = [&] {
        std::vector<Range> ranges;
        const auto log = cdn.accessLog();
        for (size_t i = logBefore; i < log.size(); ++i) {
            Range r;
            if (std::sscanf(log[i].c_str(), "GET %*s bytes=%llu-%llu 206", &r.first, &r.last) == 2 &&
                r.last - r.first > (1u << 20))
                ranges.push_back(r);
        }
        return ranges;
    };
    ASSERT_TRUE(waitFor([&] { return entryRequests().size() >= 2; }, 10s)) << "the requests in flight did not end:\n"
                                                                           << ::testing::PrintToString(cdn.accessLog());
    for (const auto& [path, content] : before)
        EXPECT_FALSE(fs::exists(path)) << "the pause came too late for " << path;
    const size_t logWhileStopped = cdn.accessLog().size();
    // Nothing is asked for while stopped (a pause of time is what this shows).
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(cdn.accessLog().size(), logWhileStopped);
    EXPECT_EQ(processState(repair->pid()), 'T');

    const auto continuedAt = std::chrono::steady_clock::now();
    repair->signal(SIGCONT);
    ASSERT_TRUE(repair->wait(120s)) << repair->output();
    const auto endedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(repair->exitCode(), 0) << repair->output();
    EXPECT_NE(repair->output().find("2 damaged, 2 repaired"), std::string::npos) << repair->output();
    for (const auto& [path, content] : before)
        EXPECT_TRUE(readFile(path) == content) << path;

    // The continuation asked for the rest of an entry, from where its bytes had come to.
    const auto ranges = entryRequests();
    bool continued = false;
    for (size_t later = 0; later < ranges.size(); ++later) {
        for (size_t earlier = 0; earlier < later; ++earlier)
            continued = continued ||
                        (ranges[earlier].first < ranges[later].first && ranges[later].first <= ranges[earlier].last);
    }
    EXPECT_TRUE(continued) << ::testing::PrintToString(cdn.accessLog());

    // A limit can only slow the fetches down: the two entries take at least about their bytes at
    // 1 MiB/s in seconds (an eighth of a second's allowance may come at once after a wait).
    double entryBytes = 0;
    for (const auto& [path, content] : before)
        entryBytes += static_cast<double>(content.size());
    const double seconds = std::chrono::duration<double>((stoppedAt - fetchStart) + (endedAt - continuedAt)).count();
    std::printf("repair: %.0f entry bytes in %.2f s of running (%.0f bytes/s) at a limit of %.0f bytes/s\n", entryBytes,
                seconds, entryBytes / seconds, limit);
    EXPECT_GT(seconds, 0.8 * entryBytes / limit);
}

// A server that ignores ranges answers every request with the whole archive: the repair takes the
// archive once and extracts only the damaged entries from it, and leaves no copy behind.
TEST_F(Verify, RepairsFromAServerWithoutRanges)
{
    const fs::path content = dir() / "content";
    fs::create_directories(content);
    std::vector<GameFile> files;
    for (int f = 0; f < 20; ++f)
        files.push_back({"Voxane/file" + std::to_string(f) + ".dat", textContent(30000 + f * 100, f), f % 2 == 0});
    writeArchive(content / "VOXANE_1.zip", files);
    FileServer server;
    server.addFile("/VOXANE_1.zip", readFile(content / "VOXANE_1.zip"));
    server.start();
    configure({server.url("/VOXANE_1.zip")});
    install();

    const fs::path damaged = gameDir() / "Voxane" / "file4.dat";
    const fs::path untouched = gameDir() / "Voxane" / "file5.dat";
    const auto untouchedTime = fs::last_write_time(untouched);
    fs::resize_file(damaged, 10);
    FileServer::Answer whole;
    whole.ignoreRange = true;
    server.script("/VOXANE_1.zip", {}, whole);
    const size_t before = server.requests("/VOXANE_1.zip").size();

    auto repaired = run({"--repair"});
    EXPECT_EQ(repaired->exitCode(), 0) << repaired->output();
    EXPECT_NE(repaired->output().find("size     Voxane/file4.dat  (repaired)"), std::string::npos)
        << repaired->output();
    EXPECT_TRUE(readFile(damaged) == files[4].content);
    EXPECT_EQ(fs::last_write_time(untouched), untouchedTime);  // only the damaged entry was written
    const auto requests = server.requests("/VOXANE_1.zip");
    EXPECT_GT(requests.size(), before);
    for (const auto& item : fs::recursive_directory_iterator(gameDir()))
        EXPECT_FALSE(leftBehind(item.path())) << item.path();
}

// Against a server that ignores ranges, whole copies are held one at a time, however many
// archives need one: the repair of damage in two archives never has both copies in the folder.
TEST_F(Verify, HoldsOneWholeCopyAtATime)
{
    const fs::path content = dir() / "content";
    fs::create_directories(content);
    std::map<std::string, std::vector<GameFile>> game;
    FileServer server;
    FileServer::Answer whole;
    whole.ignoreRange = true;
    whole.slowChunk = 64 << 10;
    whole.slowDelay = 20ms;
    std::vector<std::string> urls;
    for (const std::string name : {"VOXANE_1.zip", "VOXANE_2.zip"}) {
        for (int f = 0; f < 8; ++f)
            game[name].push_back({"Voxane/" + name.substr(0, 8) + "/file" + std::to_string(f) + ".dat",
                                  makeContent(100'000, static_cast<uint32_t>(f + name.size())), false});
        writeArchive(content / name, game[name]);
        server.addFile("/" + name, readFile(content / name));
    }
    server.start();
    for (const auto& [name, files] : game)
        urls.push_back(server.url("/" + name));
    configure(urls);
    install();
    fs::resize_file(gameDir() / game["VOXANE_1.zip"][3].name, 10);
    fs::resize_file(gameDir() / game["VOXANE_2.zip"][5].name, 10);
    for (const auto& [name, files] : game)
        server.script("/" + name, {}, whole);

    // Copies are the large temporary files at the top (an entry's own is at most 100,000 bytes).
    const auto copiesNow = [&] {
        size_t copies = 0;
        for (const auto& item : fs::directory_iterator(gameDir())) {
            std::error_code error;
            if (item.path().filename().string().rfind(".voxane-extract-", 0) == 0 && item.file_size(error) > 200'000 &&
                !error)
                ++copies;
        }
        return copies;
    };
    auto repair = startConsole({"--repair"});
    size_t most = 0;
    waitFor(
        [&] {
            most = std::max(most, copiesNow());
            return !repair->running();
        },
        120s);
    ASSERT_TRUE(repair->wait(10s)) << repair->output();
    EXPECT_EQ(repair->exitCode(), 0) << repair->output();
    EXPECT_EQ(most, 1u) << "whole copies held at once";
    for (const auto& [name, files] : game) {
        for (const GameFile& file : files)
            EXPECT_TRUE(readFile(gameDir() / file.name) == file.content) << file.name;
    }
    EXPECT_EQ(copiesNow(), 0u);
}

// Damage on the publisher's side is reported and left alone: an entry whose fetched bytes fail
// their CRC-32 is never written, and an archive whose directory cannot be read is not checked.
TEST_F(Verify, LeavesAloneWhatTheServerCannotGiveIntact)
{
    const fs::path content = dir() / "content";
    fs::create_directories(content);
    const std::vector<GameFile> files = {{"a.dat", makeContent(50000, 1), false},
                                         {"b.dat", makeContent(50000, 2), false}};
    writeArchive(content / "VOXANE_1.zip", files);
    writeArchive(content / "VOXANE_2.zip", {{"c.dat", makeContent(1000, 3), false}});
    FileServer server;
    std::string first = readFile(content / "VOXANE_1.zip");
    server.addFile("/VOXANE_1.zip", first);
    server.addFile("/VOXANE_2.zip", readFile(content / "VOXANE_2.zip"));
    server.start();
    configure({server.url("/VOXANE_1.zip"), server.url("/VOXANE_2.zip")});
    install();

    // The copy on the server goes bad: a byte of a.dat's data, and the second archive's end.
    const size_t at = first.find(files[0].content.substr(0, 64)) + 100;
    first[at] ^= 0x55;
    server.addFile("/VOXANE_1.zip", first);
    server.addFile("/VOXANE_2.zip", std::string(5000, 'x'));
    const fs::path damaged = gameDir() / "a.dat";
    fs::resize_file(damaged, 20000);
    const std::string damagedContent = readFile(damaged);

    auto repaired = run({"--repair"});
    EXPECT_EQ(repaired->exitCode(), 1) << repaired->output();
    EXPECT_NE(repaired->output().find("problem: a.dat: not repaired, 50000 of 50000 bytes, CRC"), std::string::npos)
        << repaired->output();
    EXPECT_NE(repaired->output().find("problem: VOXANE_2.zip: not checked"), std::string::npos) << repaired->output();
    EXPECT_EQ(readFile(damaged), damagedContent);
    EXPECT_TRUE(readFile(gameDir() / "b.dat") == files[1].content);
}

// Ctrl-C in the middle of a repair: the file being fetched stays as it was (no half-written file,
// no temporary file left), and the next repair finishes the work.
TEST_F(Verify, AStopInTheMiddleLeavesEveryFileAsItWasOrWhole)
{
    const fs::path content = dir() / "content";
    fs::create_directories(content);
    const std::vector<GameFile> files = {{"big.pak", makeContent(6 << 20, 5), false},
                                         {"small.txt", textContent(40000, 6), true}};
    writeArchive(content / "VOXANE_1.zip", files);
    // Slow enough that the big entry takes a few seconds.
    Nginx cdn({dir() / "content", dir() / "nginx", false, "", "", "1m"});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    configure({cdn.url("/VOXANE_1.zip")});
    install();

    const fs::path big = gameDir() / "big.pak";
    {
        std::fstream file(big, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(12345);
        file.put('!');
    }
    const std::string damagedContent = readFile(big);
    auto stopping = startConsole({"--repair"});
    auto temporaryFile = [&] {
        for (const auto& item : fs::directory_iterator(gameDir())) {
            if (leftBehind(item.path()) && item.file_size() > 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitFor(temporaryFile, 60s)) << stopping->output();
    stopping->signal(SIGINT);
    ASSERT_TRUE(stopping->wait(30s));
    EXPECT_EQ(stopping->exitCode(), 128 + SIGINT) << stopping->output();
    EXPECT_EQ(readFile(big), damagedContent);
    for (const auto& item : fs::directory_iterator(gameDir()))
        EXPECT_FALSE(leftBehind(item.path())) << item.path();

    auto finished = run({"--repair"});
    EXPECT_EQ(finished->exitCode(), 0) << finished->output();
    EXPECT_TRUE(readFile(big) == files[0].content);
}

// Without a recorded install there is nothing to check: status 2, and no network needed.
TEST_F(Verify, WithoutARecordedInstallEndsWithStatusTwo)
{
    auto process = run({"--verify"});
    EXPECT_EQ(process->exitCode(), 2) << process->output();
    auto wrong = run({"--verify", "--install-dir", "game"});
    EXPECT_EQ(wrong->exitCode(), 2) << wrong->output();
}

}  // namespace

// With a manifest the configuration vouches for, a check compares SHA-256 too: "plumless" and
// "buckeroo" have the same CRC-32, so a file changed from one to the other keeps its size and
// CRC-32 and only the hash tells. A repair puts back only bytes of the vouched hash: a CDN that
// serves a self-consistent archive of other bytes (its directory agrees with the manifest on
// sizes and CRC-32s) gets nothing placed, and the run says so. A manifest other than the vouched
// one leaves the archive unchecked.
TEST_F(Verify, WithAManifestTheHashDecidesWhatIsSoundAndWhatIsPutBack)
{
    const std::string tail(5000, 'x');
    const std::vector<GameFile> genuine = {{"Voxane/a.txt", "plumless" + tail}, {"Voxane/b.txt", "other" + tail}};
    std::vector<GameFile> forged = genuine;
    forged[0].content = "buckeroo" + tail;
    fs::create_directories(dir() / "content");
    writeArchive(dir() / "content" / "pack.zip", genuine);
    Manifest manifest;
    for (const GameFile& file : genuine)
        manifest.entries.push_back(
            {file.name, file.content.size(),
             static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(file.content.data()),
                                           static_cast<uInt>(file.content.size()))),
             sha256Text(file.content)});
    const std::string manifestText = composeManifest(manifest);
    writeFile(dir() / "content" / "pack.zip.manifest.json", manifestText);

    Nginx cdn({dir() / "content", dir() / "nginx", false, "", "", ""});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    const auto configureWith = [&](const std::string& manifestSha256) {
        publisher.setConfig(R"({"mode":"cdn","url":[")" + cdn.url("/pack.zip") + R"("],"files":{"pack.zip":{)" +
                            R"("manifest":")" + cdn.url("/pack.zip.manifest.json") + R"(","manifestSha256":")" +
                            manifestSha256 + "\"}}}");
    };
    configureWith(sha256Text(manifestText));
    install();
    const fs::path a = gameDir() / "Voxane" / "a.txt";

    auto sound = run({"--verify"});
    EXPECT_EQ(sound->exitCode(), 0) << sound->output();
    writeFile(a, forged[0].content);
    auto found = run({"--verify"});
    EXPECT_EQ(found->exitCode(), 1) << found->output();
    EXPECT_NE(found->output().find("content  Voxane/a.txt\n"), std::string::npos) << found->output();

    auto repaired = run({"--repair"});
    EXPECT_EQ(repaired->exitCode(), 0) << repaired->output();
    EXPECT_EQ(readFile(a), genuine[0].content);

    // The CDN now serves other bytes of the same sizes and CRC-32s.
    writeArchive(dir() / "content" / "pack.zip", forged);
    fs::remove(a);
    auto refused = run({"--repair"});
    EXPECT_EQ(refused->exitCode(), 1) << refused->output();
    EXPECT_NE(refused->output().find("as its manifest gives"), std::string::npos) << refused->output();
    EXPECT_FALSE(fs::exists(a));

    configureWith(sha256Text("another manifest"));
    auto unchecked = run({"--verify"});
    EXPECT_EQ(unchecked->exitCode(), 1) << unchecked->output();
    EXPECT_NE(unchecked->output().find("pack.zip: not checked, its manifest is not the one the configuration vouches"),
              std::string::npos)
        << unchecked->output();
    // A server that ignores ranges: the repair takes a whole copy, and from a forged one puts back
    // nothing (its entries' CRC-32s all pass), from the genuine one the file.
    writeArchive(dir() / "genuine.zip", genuine);
    FileServer whole;
    whole.addFile("/pack.zip", readFile(dir() / "content" / "pack.zip"));
    whole.addFile("/pack.zip.manifest.json", manifestText);
    whole.script("/pack.zip", {}, FileServer::Answer{.ignoreRange = true});
    whole.start();
    publisher.setConfig(R"({"mode":"cdn","url":[")" + whole.url("/pack.zip") + R"("],"files":{"pack.zip":{)" +
                        R"("manifest":")" + whole.url("/pack.zip.manifest.json") + R"(","manifestSha256":")" +
                        sha256Text(manifestText) + "\"}}}");
    for (const bool forgedCopy : {true, false}) {
        SCOPED_TRACE(forgedCopy ? "a forged copy" : "the genuine copy");
        if (!forgedCopy)
            whole.addFile("/pack.zip", readFile(dir() / "genuine.zip"));
        auto fromCopy = run({"--repair"});
        EXPECT_EQ(fromCopy->exitCode(), forgedCopy ? 1 : 0) << fromCopy->output();
        if (forgedCopy) {
            EXPECT_NE(fromCopy->output().find("its SHA-256 is not the one its manifest gives"), std::string::npos)
                << fromCopy->output();
            EXPECT_FALSE(fs::exists(a));
        } else {
            EXPECT_EQ(readFile(a), genuine[0].content);
        }
        for (const auto& item : fs::recursive_directory_iterator(gameDir()))
            EXPECT_FALSE(leftBehind(item.path())) << item.path();
    }
}
