#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "console/ConsoleFixture.h"
#include "download/DownloadWorker.h"
#include "remote/RemoteConfig.h"
#include "support/Nginx.h"
#include "support/Wait.h"
#include "support/ZipArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// An archive replaced on the server between two attempts (a new version of the same size): the
// resumed download splices the old bytes and the new, the whole file fails its SHA-256, is deleted
// and fetched again from byte 0, and the folder ends with exactly the new version.
TEST_F(Integrity, AnArchiveReplacedBetweenAttemptsIsNeverSpliced)
{
    const std::string before = archiveOf('1', 3000000);
    const std::string after = archiveOf('2', 3000000);
    ASSERT_EQ(before.size(), after.size());
    writeFile(dir() / "cdn" / "pack.zip", before);
    Nginx cdn({dir() / "cdn", dir() / "nginx", false, "", "", "1m"});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    configure(cdn, vouching(before));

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

    writeFile(dir() / "cdn" / "pack.zip", after);
    configure(cdn, vouching(after));
    fs::remove(dir() / "output.txt");
    auto second = startConsole({});
    ASSERT_TRUE(second->wait(60s));
    const std::string output = second->output();
    EXPECT_EQ(second->exitCode(), 0) << output;
    EXPECT_NE(output.find("pack.zip: SHA-256 "), std::string::npos) << output;
    EXPECT_EQ(treeFiles(gameDir()), zipEntries(after));
}
