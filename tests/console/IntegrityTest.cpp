#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "console/ConsoleFixture.h"
#include "download/DownloadWorker.h"
#include "download/ResumeValidator.h"
#include "remote/RemoteConfig.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/Wait.h"
#include "support/ZipArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = FileServer::Answer;

// Checks of a whole archive against what the configuration vouches for ("files"), through the
// console program and a real nginx as the CDN.
class Integrity : public ConsoleCdnFixture {
protected:
    void SetUp() override
    {
        ConsoleCdnFixture::SetUp();
        fs::create_directories(dir() / "cdn");
    }

    // An archive of stored entries: the same names and sizes with other bytes give a self-consistent
    // archive of the same size, whose CRC-32 checks all pass.
    static std::string archiveOf(char fill, size_t entryBytes)
    {
        std::string a(entryBytes, fill), b(entryBytes / 3, static_cast<char>(fill + 1));
        return rawZipArchive({{"Voxane/Data/a.bin", a, false}, {"Voxane/b.txt", b, false}});
    }

    void configure(const Nginx& cdn, const std::string& filesMember)
    {
        configureCdn(cdn, {"pack.zip"}, ",\"files\":" + filesMember);
    }

    static std::string vouching(const std::string& archive, int64_t sizeDelta = 0)
    {
        return R"({"pack.zip":{"size":)" + std::to_string(static_cast<int64_t>(archive.size()) + sizeDelta) +
               R"(,"sha256":")" + sha256Text(archive) + "\"}}";
    }

    size_t downloads(const Nginx& cdn) const
    {
        size_t count = 0;
        for (const auto& line : cdn.accessLog())
            count += line.rfind("GET /pack.zip ", 0) == 0 && line.find(" 206 ") != std::string::npos;
        return count;
    }
};

}  // namespace

// Bytes other than the ones vouched for — another archive of the same size whose CRC-32s all
// match, or an archive of another size — are never put in place: each attempt deletes the archive
// and starts over, the terminal says why, and after three the run ends without success and
// without recording the archive. The genuine archive installs.
TEST_F(Integrity, OnlyTheArchiveTheConfigurationVouchesForIsPutInPlace)
{
    const std::string genuine = archiveOf('g', 300000);
    const std::string forged = archiveOf('f', 300000);
    ASSERT_EQ(genuine.size(), forged.size());
    ASSERT_NE(sha256Text(genuine), sha256Text(forged));
    const struct {
        const char* label;
        const std::string& served;
        int64_t sizeDelta;
        bool installs;
        const char* says;
    } cases[] = {
        {"forged", forged, 0, false, "SHA-256 "},
        {"size", genuine, 1, false, " bytes, where the configuration gives "},
        {"genuine", genuine, 0, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(runDir());
        fs::create_directories(runDir());
        fs::remove(dir() / "output.txt");
        writeFile(dir() / "cdn" / "pack.zip", c.served);
        Nginx cdn({dir() / "cdn", dir() / (std::string("nginx-") + c.label), false, "", "", ""});
        std::string error;
        ASSERT_TRUE(cdn.start(&error)) << error;
        configure(cdn, vouching(genuine, c.sizeDelta));

        auto run = startConsole({"--install-dir", "game"});
        ASSERT_TRUE(run->wait(60s));
        const std::string output = run->output();
        if (c.installs) {
            EXPECT_EQ(run->exitCode(), 0) << output;
            EXPECT_EQ(treeFiles(gameDir()), zipEntries(genuine));
            EXPECT_EQ(downloads(cdn), 1u);
            continue;
        }
        EXPECT_EQ(run->exitCode(), 1) << output;
        EXPECT_NE(run->lastLine().find("failed its checks"), std::string::npos) << output;
        EXPECT_NE(output.find(std::string("pack.zip: ") + (c.sizeDelta ? "" : c.says)), std::string::npos) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_EQ(downloads(cdn), static_cast<size_t>(extractionAttempts));
        // Nothing of it in the folder: no game file, no archive, no held file.
        EXPECT_TRUE(treeFiles(gameDir()).empty()) << output;
        EXPECT_EQ(readFile(runDir() / "VOXANE.ini").find("pack.zip"), std::string::npos);
    }
}

// An archive replaced on the server between two attempts (a new version of the same size, or of
// another size): the resumed run names the version its partial file holds (If-Range: nginx's
// ETag of the first answer), is answered with the whole new archive, and starts over from byte 0;
// no SHA-256 needs to catch a splice, and the folder ends with exactly the new version. Nothing
// of the run's own is left beside the game.
TEST_F(Integrity, AnArchiveReplacedBetweenAttemptsIsNeverSpliced)
{
    for (const size_t newEntryBytes : {size_t(3000000), size_t(2500000)}) {
        SCOPED_TRACE(newEntryBytes);
        fs::remove_all(runDir());
        fs::create_directories(runDir());
        const std::string before = archiveOf('1', 3000000);
        const std::string after = archiveOf('2', newEntryBytes);
        const fs::path served = dir() / "cdn" / "pack.zip";
        writeFile(served, before);
        // nginx's tag is the file's time and size: the old version is an hour older.
        fs::last_write_time(served, fs::last_write_time(served) - 1h);
        struct stat old {};
        ASSERT_EQ(::stat(served.c_str(), &old), 0);
        char tag[64];
        std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(old.st_mtime),
                      static_cast<unsigned long long>(old.st_size));
        Nginx cdn({dir() / "cdn", dir() / ("nginx" + std::to_string(newEntryBytes)), false, "", "", "1m"});
        std::string error;
        ASSERT_TRUE(cdn.start(&error)) << error;
        configure(cdn, "{}");

        auto first = startConsole({"--install-dir", "game"});
        const fs::path partial = gameDir() / archiveDownloadName("pack.zip");
        ASSERT_TRUE(waitFor(
            [&] {
                std::error_code ec;
                const auto size = fs::file_size(partial, ec);
                return !first->running() || (!ec && size > (1u << 20));
            },
            60s, 2ms));
        first->signal(SIGINT);
        ASSERT_TRUE(first->wait(10s));
        EXPECT_EQ(first->exitCode(), 128 + SIGINT) << first->output();
        ASSERT_LT(fs::file_size(partial), before.size());

        writeFile(served, after);
        fs::remove(dir() / "output.txt");
        const size_t firstRun = cdn.ifRangeLog().size();
        auto second = startConsole({});
        ASSERT_TRUE(second->wait(60s));
        const std::string output = second->output();
        EXPECT_EQ(second->exitCode(), 0) << output;
        EXPECT_NE(output.find("pack.zip changed on the server"), std::string::npos) << output;
        EXPECT_EQ(treeFiles(gameDir()), zipEntries(after));
        const auto log = cdn.ifRangeLog();
        ASSERT_GT(log.size(), firstRun);
        EXPECT_EQ(log[firstRun], "GET /pack.zip bytes=0-1500 \"" + std::string(tag) + "\" 200");
    }
}

// The program killed (SIGKILL) after it has kept the version of the answer beside the partial file
// and before the answer's first byte: the next run, against a server that has replaced the file
// meanwhile, resumes nothing of the old version and ends with exactly the new one.
TEST_F(Integrity, AKillBetweenKeepingTheVersionAndTheFirstByteLeavesNothingToSplice)
{
    const std::string before = archiveOf('1', 3000000), after = archiveOf('2', 3000000);
    FileServer server;
    server.addFile("/pack.zip", before);
    server.setValidators("/pack.zip", {"\"v1\"", "Fri, 01 May 2026 10:00:00 GMT"});
    // The body's head leaves at once, its first byte only after a long pause.
    server.script("/pack.zip", {Answer{}, Answer{.slowChunk = 65536, .slowDelay = 60s}});
    server.start();
    publisher.setConfig(R"({"mode":"cdn","url":[")" + server.url("/pack.zip") + R"("]})");

    auto first = startConsole({"--install-dir", "game"});
    const fs::path partial = gameDir() / archiveDownloadName("pack.zip");
    const fs::path kept = resumeValidatorPath(partial.string());
    ASSERT_TRUE(waitFor([&] { return !first->running() || (fs::exists(kept) && server.requests().size() >= 2); }, 30s));
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait(10s));
    ASSERT_EQ(first->termSignal(), SIGKILL) << first->output();
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(fs::file_size(partial), 0u);
    EXPECT_EQ(readFile(kept), "\"v1\"\n");

    server.addFile("/pack.zip", after);
    server.setValidators("/pack.zip", {"\"v2\"", "Mon, 01 Jun 2026 10:00:00 GMT"});
    server.script("/pack.zip", {}, Answer{});
    auto second = startConsole({});
    ASSERT_TRUE(second->wait(60s));
    EXPECT_EQ(second->exitCode(), 0) << second->output();
    EXPECT_EQ(treeFiles(gameDir()), zipEntries(after));
}
