#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "common/Utils.h"
#include "download/BitTorrentDelivery.h"
#include "download/DownloadWorker.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "support/FakeHost.h"
#include "support/FakePublisher.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/RateLimit.h"
#include "support/Sandbox.h"
#include "support/Wait.h"
#include "swarm/AnnounceTracker.h"
#include "swarm/LoopbackNetwork.h"
#include "swarm/LoopbackSeeder.h"
#include "swarm/TorrentMaking.h"

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;

namespace {

const std::wstring completionText = L"\n全部處理完畢\n";

std::wstring detailNow()
{
    std::wstring status, detail;
    copyTexts(status, detail);
    return detail;
}

std::wstring statusNow()
{
    std::wstring status, detail;
    copyTexts(status, detail);
    return status;
}

std::string fileContent(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

lt::add_torrent_params readResume(const fs::path& path)
{
    const std::string bytes = fileContent(path);
    lt::error_code ec;
    auto params = lt::read_resume_data(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())), ec);
    EXPECT_FALSE(ec) << ec.message();
    return params;
}

int havePieces(const lt::add_torrent_params& params)
{
    int n = 0;
    for (int i = 0; i < params.have_pieces.size(); ++i)
        n += params.have_pieces.get_bit(lt::piece_index_t(i)) ? 1 : 0;
    return n;
}

}  // namespace

class BitTorrentTest : public Sandbox {
protected:
    static void SetUpTestSuite()
    {
        std::string reason;
        if (!enterLoopbackOnlyNetwork(reason))
            std::printf("no private network namespace (%s): sessions still listen on 127.0.0.1 only\n", reason.c_str());
    }

    void SetUp() override
    {
        Sandbox::SetUp();
        // Events go to the fake publisher; the session under test gets the deployment's network
        // settings: loopback only, every discovery switched off.
        publisher = std::make_unique<FakePublisher>();
        Deployment d = publisher->deployment();
        d.bittorrent.listenInterfaces = "127.0.0.1:0";
        d.bittorrent.dht = d.bittorrent.lsd = d.bittorrent.upnp = d.bittorrent.natpmp = false;
        setDeploymentForTesting(d);
        setResumeSaveIntervalForTesting(30s);

        installDir = dir() / "install";
        fs::create_directories(installDir);
        launcherState.installDir = installDir.wstring();
        launcherState.downloadMode = Bt;
        launcherState.mainWindow = &host;
        ASSERT_TRUE(tracker.start());
    }

    void TearDown() override
    {
        stopWorker();
        seeder.reset();
        tracker.stop();
        publisher.reset();
        setResumeSaveIntervalForTesting(30s);
        setRetryDelays(1000ms, 30000ms);
        Sandbox::TearDown();
    }

    // Generates the content under seed/game/ and makes its torrent, without any peer.
    void makeTorrent(const std::vector<GeneratedFile>& files, int pieceSize = 0)
    {
        std::vector<GeneratedFile> inFolder = files;
        for (auto& f : inFolder)
            f.path = "game/" + f.path;
        ASSERT_TRUE(writeGeneratedFiles(dir() / "seed", inFolder, 7));
        std::string error;
        torrentBytes = makePrivateTorrent(dir() / "seed", "game", tracker.announceUrl(), pieceSize, error);
        ASSERT_FALSE(torrentBytes.empty()) << error;
        contentFiles = inFolder;
    }

    // Generates the content under seed/, makes its torrent and starts a seeder for it.
    void makeSwarm(const std::vector<GeneratedFile>& files, int pieceSize = 0, int uploadRateLimit = 0)
    {
        makeTorrent(files, pieceSize);
        if (HasFatalFailure())
            return;
        std::string error;
        LoopbackSeeder::Options options;
        options.uploadRateLimit = uploadRateLimit;
        seeder = std::make_unique<LoopbackSeeder>(torrentBytes, (dir() / "seed").string(), options);
        ASSERT_TRUE(seeder->waitUntilSeeding(30s, error)) << error;
        tracker.addPeer(seeder->port());
    }

    // nginx serving seed/ on 127.0.0.1: a web seed of the torrent at "/" (it holds game/).
    std::unique_ptr<Nginx> startCdn(const std::string& limitRate = "")
    {
        auto cdn = std::make_unique<Nginx>(Nginx::Options{dir() / "seed", dir() / "nginx", false, "", "", limitRate});
        std::string error;
        EXPECT_TRUE(cdn->start(&error)) << error;
        return cdn;
    }

    // A later run: the torrent file is in the install folder and recorded, nothing is fetched.
    void torrentAlreadyFetched()
    {
        writeFile(installDir / "game.torrent", torrentBytes);
        launcherState.urls = {"http://127.0.0.1:9/files/game.torrent"};
        launcherState.urlCount = 1;
        launcherState.urlsPresent = true;
        launcherState.completedFiles = {"game.torrent"};
    }

    void startWorker()
    {
        workerDone = false;
        worker = std::thread([this] {
            runBitTorrentDelivery(InstallFolder(launcherState.installDir));
            workerDone = true;
        });
    }

    void stopWorker()
    {
        launcherState.stopRequested = true;
        if (worker.joinable())
            worker.join();
    }

    // Ready for another run in the same process, as a restarted program would be.
    void resetForNextRun()
    {
        stopWorker();
        launcherState.stopRequested = false;
        launcherState.progressPercent = 0;
        launcherState.busyAnimation = 1;
        setStatusText(L"");
        setDetailText(L"");
    }

    bool waitForCompletion(std::chrono::milliseconds limit = 60s)
    {
        return waitFor([] { return detailNow() == completionText; }, limit);
    }

    void expectInstalledContent()
    {
        for (const auto& f : contentFiles) {
            const auto installed = installDir / f.path;
            ASSERT_TRUE(fs::exists(installed)) << installed;
            EXPECT_TRUE(readFile(installed) == readFile(dir() / "seed" / f.path)) << f.path << " differs";
        }
    }

    // The acts of the events posted so far, in order.
    std::vector<std::string> acts() const
    {
        std::vector<std::string> out;
        for (const auto& e : publisher->events()) {
            const auto at = e.body.find("\"act\":\"");
            const auto end = at == std::string::npos ? at : e.body.find('"', at + 7);
            out.push_back(end == std::string::npos ? "?" : e.body.substr(at + 7, end - at - 7));
        }
        return out;
    }

    std::unique_ptr<FakePublisher> publisher;
    FakeHost host;
    AnnounceTracker tracker;
    std::unique_ptr<LoopbackSeeder> seeder;
    std::string torrentBytes;
    std::vector<GeneratedFile> contentFiles;
    fs::path installDir;
    std::thread worker;
    std::atomic<bool> workerDone{false};
};

// What lies in the install folder as ".VOXANE.part" before the first run.
enum class ResumeBefore { None, Garbage, OtherTorrent };

class BitTorrentInstallTest : public BitTorrentTest, public ::testing::WithParamInterface<ResumeBefore> {};

TEST_P(BitTorrentInstallTest, InstallsMultiFileTorrentAndSeedsUntilStopped)
{
    makeSwarm({{"data/a.bin", 1500 * 1024}, {"data/sub/b.bin", 700 * 1024 + 13}, {"readme.txt", 1}}, 64 * 1024);
    torrentAlreadyFetched();
    if (GetParam() == ResumeBefore::Garbage) {
        writeFile(installDir / ".VOXANE.part", "d4:junki1ee not resume data");
    } else if (GetParam() == ResumeBefore::OtherTorrent) {
        // Valid resume data that claims every piece, but of another torrent: must not be trusted.
        ASSERT_TRUE(writeGeneratedFiles(dir() / "other", {{"other/x.bin", 300 * 1024}}, 99));
        std::string error;
        const std::string other = makePrivateTorrent(dir() / "other", "other", tracker.announceUrl(), 64 * 1024, error);
        ASSERT_FALSE(other.empty()) << error;
        lt::add_torrent_params fake;
        fake.ti = std::make_shared<lt::torrent_info>(other.data(), static_cast<int>(other.size()));
        fake.info_hashes = fake.ti->info_hashes();
        fake.save_path = installDir.string();
        fake.have_pieces.resize(fake.ti->num_pieces(), true);
        const auto buffer = lt::write_resume_data_buf(fake);
        writeFile(installDir / ".VOXANE.part", std::string(buffer.begin(), buffer.end()));
    }

    startWorker();
    ASSERT_TRUE(waitForCompletion()) << "detail: " << wideToUtf8(detailNow());
    expectInstalledContent();
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_FALSE(launcherState.workingIndicator);
    EXPECT_EQ(launcherState.busyAnimation, 0);
    EXPECT_EQ(host.loadingAnimationStarts(), 1);
    EXPECT_EQ(host.openedFolders(), std::vector<std::wstring>{installDir.wstring()});
    EXPECT_EQ(acts(), (std::vector<std::string>{"Startdownload", "download"}));

    // The finish saves resume data for the complete torrent, so a later run need not check.
    const auto saved = readResume(installDir / ".VOXANE.part");
    const lt::torrent_info ti(torrentBytes.data(), static_cast<int>(torrentBytes.size()));
    EXPECT_EQ(saved.info_hashes, ti.info_hashes());
    EXPECT_EQ(havePieces(saved), ti.num_pieces());

    // The window is still open: the worker keeps the session seeding until the stop (it does not
    // end within this time).
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(workerDone);
    stopWorker();
    EXPECT_EQ(detailNow(), completionText);

    // The program started again on the finished install: it finishes from the resume data
    // alone, without fetching anything.
    resetForNextRun();
    const int64_t uploaded = seeder->uploadedPayload();
    startWorker();
    ASSERT_TRUE(waitForCompletion(20s)) << "a complete install must still reach the finish";
    EXPECT_EQ(seeder->uploadedPayload(), uploaded);
    EXPECT_EQ(host.openedFolders().size(), 2u);
    EXPECT_EQ(acts(), (std::vector<std::string>{"Startdownload", "download", "Startdownload", "justStart"}));
}

std::string resumeCaseName(const ::testing::TestParamInfo<ResumeBefore>& info)
{
    switch (info.param) {
    case ResumeBefore::None:
        return "None";
    case ResumeBefore::Garbage:
        return "Garbage";
    case ResumeBefore::OtherTorrent:
        return "OtherTorrent";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(ResumeFile, BitTorrentInstallTest,
                         ::testing::Values(ResumeBefore::None, ResumeBefore::Garbage, ResumeBefore::OtherTorrent),
                         resumeCaseName);

TEST_F(BitTorrentTest, StoppedTransferResumesFromItsResumeFileWithoutFetchingAgain)
{
    constexpr int pieceSize = 64 * 1024;
    constexpr int64_t total = 6 * 1024 * 1024;
    makeSwarm({{"one.bin", total / 2}, {"two.bin", total / 2}}, pieceSize, 1536 * 1024);
    torrentAlreadyFetched();
    setResumeSaveIntervalForTesting(300ms);

    // First run: stopped once a resume file claims a good part of the torrent.
    startWorker();
    const fs::path resumePath = installDir / ".VOXANE.part";
    ASSERT_TRUE(waitFor(
        [&] {
            if (!fs::exists(resumePath))
                return false;
            lt::error_code ec;
            const std::string bytes = readFile(resumePath);
            auto p = lt::read_resume_data(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())), ec);
            return !ec && havePieces(p) * int64_t(pieceSize) >= total / 3;
        },
        30s));
    stopWorker();
    EXPECT_NE(detailNow(), completionText);
    EXPECT_TRUE(host.openedFolders().empty());
    EXPECT_EQ(acts(), std::vector<std::string>{"Startdownload"});
    const auto firstRun = readResume(resumePath);
    const int64_t resumedBytes = havePieces(firstRun) * int64_t(pieceSize);
    ASSERT_LT(resumedBytes, total) << "the first run was not stopped halfway";

    // Second run: fetches only what the resume file does not claim. It starts in a later second
    // than the first, so that a fresh add would show a different add time.
    resetForNextRun();
    ASSERT_TRUE(waitFor([&] { return std::time(nullptr) > firstRun.added_time; }, 5s, 50ms));
    seeder->setUploadRateLimit(0);
    const int64_t uploadedBefore = seeder->uploadedPayload();
    startWorker();
    ASSERT_TRUE(waitForCompletion()) << wideToUtf8(detailNow());
    const int64_t secondRun = seeder->uploadedPayload() - uploadedBefore;
    expectInstalledContent();
    EXPECT_LE(secondRun, total - resumedBytes + 4 * pieceSize);
    EXPECT_GT(secondRun, 0);
    EXPECT_EQ(acts(), (std::vector<std::string>{"Startdownload", "Startdownload", "download"}));
    // The all-time counter runs on from the first run's resume data.
    // The torrent continues under its first run's identity: libtorrent took the resume data, so
    // the time the torrent was first added carries over.
    const auto finalResume = readResume(resumePath);
    EXPECT_EQ(finalResume.added_time, firstRun.added_time);
}

TEST_F(BitTorrentTest, TorrentCompleteOnDiskFinishesWithoutDownloadingAndCanEndAtOnce)
{
    makeSwarm({{"a.bin", 400 * 1024}, {"b/c.bin", 100 * 1024}});
    torrentAlreadyFetched();
    fs::copy(dir() / "seed" / "game", installDir / "game", fs::copy_options::recursive);
    host.keepSeeding = false;  // an unattended run ends after the finish

    startWorker();
    ASSERT_TRUE(waitFor([&] { return workerDone.load(); }, 60s));
    EXPECT_EQ(detailNow(), completionText);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_EQ(seeder->uploadedPayload(), 0);
    EXPECT_EQ(host.openedFolders().size(), 1u);
    EXPECT_EQ(acts(), (std::vector<std::string>{"Startdownload", "justStart"}));
    expectInstalledContent();
}

TEST_F(BitTorrentTest, PreparationFetchesEveryUrlAndAddsTheLastAsTorrent)
{
    makeSwarm({{"x.bin", 300 * 1024}});
    FileServer files;
    const std::string notes = "auxiliary file of the install\n";
    files.addFile("/cdn/notes.txt", notes);
    files.addFile("/cdn/game.torrent", torrentBytes);
    files.start();
    launcherState.urls = {files.url("/cdn/notes.txt"), files.url("/cdn/game.torrent")};
    launcherState.urlCount = 2;
    launcherState.urlsPresent = true;

    startWorker();
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(launcherState.completedFiles, (std::vector<std::string>{"notes.txt", "game.torrent"}));
    EXPECT_EQ(readFile(installDir / "notes.txt"), notes);
    EXPECT_EQ(readFile(installDir / "game.torrent"), torrentBytes);
    expectInstalledContent();
    // Both are recorded in the settings file, so a later run fetches neither again.
    const std::string settings = readSettingsFile();
    EXPECT_NE(settings.find("\"dcomplete\":[\"notes.txt\",\"game.torrent\"]"), std::string::npos) << settings;
    // The start event follows the preparation.
    EXPECT_EQ(acts(), (std::vector<std::string>{"Startdownload", "download"}));
}

TEST_F(BitTorrentTest, FailingFetchIsRetriedSpacedOutUntilStopped)
{
    FileServer files;
    files.addFile("/cdn/game.torrent", "d4:infoe");
    files.script("/cdn/game.torrent", {}, FileServer::Answer{503});
    files.start();
    launcherState.urls = {files.url("/cdn/game.torrent")};
    launcherState.urlCount = 1;
    launcherState.urlsPresent = true;
    setRetryDelays(400ms, 30000ms);
    auto requests = [&] { return files.requests("/cdn/game.torrent").size(); };

    startWorker();
    ASSERT_TRUE(waitFor([&] { return requests() > 0; }, 10s));
    // How many attempts come within this time is what is measured.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(workerDone);
    EXPECT_EQ(statusNow(), L"前製作業: 0 / 1\n");
    // Attempts after pauses of 0.4, 0.8, 1.6 s: at most three in that time, not a tight loop (an
    // attempt sends its request up to ten times).
    EXPECT_LE(requests(), 30u);
    stopWorker();
    EXPECT_EQ(detailNow(), L"下載失敗\n");
    EXPECT_EQ(launcherState.progressPercent, 0);
    EXPECT_EQ(host.loadingAnimationStarts(), 0);
    EXPECT_TRUE(launcherState.completedFiles.empty());
    EXPECT_TRUE(acts().empty());
}

TEST_F(BitTorrentTest, RejectedUrlHoldsThePreparationUntilStopped)
{
    launcherState.urls = {"ftp://127.0.0.1/game.torrent"};
    launcherState.urlCount = 1;
    launcherState.urlsPresent = true;
    startWorker();
    ASSERT_TRUE(waitFor([] { return statusNow() == L"前製作業: 0 / 1\n"; }, 10s)) << wideToUtf8(statusNow());
    // The preparation is to hold: the worker does not end within this time.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(workerDone);
    EXPECT_EQ(statusNow(), L"前製作業: 0 / 1\n");
    stopWorker();
    EXPECT_EQ(detailNow(), L"下載失敗\n");
    EXPECT_EQ(launcherState.progressPercent, 0);
    EXPECT_EQ(host.loadingAnimationStarts(), 0);
    EXPECT_TRUE(acts().empty());
}

TEST_F(BitTorrentTest, UnusableTorrentFileEndsQuietlyWithAnErrorText)
{
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        const char* content;  // nullptr: no file
    };
    const Case cases[] = {
        {"missing file", {"http://127.0.0.1:9/game.torrent"}, nullptr},
        {"error page saved as the torrent", {"http://127.0.0.1:9/game.torrent"}, "<html>404 Not Found</html>"},
        {"no URL at all", {}, nullptr},
        {"a name too long for the file system", {"http://127.0.0.1:9/" + std::string(600, 'n') + ".torrent"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetForNextRun();
        fs::remove_all(installDir);
        fs::create_directories(installDir);
        if (c.content)
            writeFile(installDir / "game.torrent", c.content);
        launcherState.urls = c.urls;
        launcherState.urlCount = static_cast<int32_t>(c.urls.size());
        launcherState.urlsPresent = true;
        launcherState.completedFiles = {c.urls.empty() ? "" : c.urls[0].substr(c.urls[0].rfind('/') + 1)};

        startWorker();
        ASSERT_TRUE(waitFor([&] { return workerDone.load(); }, 20s));
        const std::wstring detail = detailNow();
        EXPECT_EQ(detail.rfind(L"\n無法載入種子檔", 0), 0u);
        EXPECT_EQ(detail.back(), L'\n');  // cut to fit, but still a closed line
        EXPECT_LT(detail.size(), size_t(detailTextCapacity));
        EXPECT_EQ(launcherState.busyAnimation, 0);
        EXPECT_FALSE(fs::exists(installDir / ".VOXANE.part"));
    }
    EXPECT_TRUE(host.openedFolders().empty());
    // Each run got as far as the start event, and no further.
    EXPECT_EQ(acts(), std::vector<std::string>(std::size(cases), "Startdownload"));
}

TEST_F(BitTorrentTest, TorrentErrorEndsQuietlyWithItsMessage)
{
    // A file whose place in the install folder is taken by a folder: libtorrent cannot write it.
    makeSwarm({{"sub/data.bin", 200 * 1024}});
    torrentAlreadyFetched();
    fs::create_directories(installDir / "game" / "sub" / "data.bin" / "in-the-way");

    startWorker();
    ASSERT_TRUE(waitFor([&] { return workerDone.load(); }, 30s));
    const std::wstring detail = detailNow();
    EXPECT_EQ(detail.front(), L'\n');
    EXPECT_EQ(detail.back(), L'\n');
    EXPECT_NE(detail.find(L"data.bin"), std::wstring::npos);
    EXPECT_FALSE(launcherState.workingIndicator);
    EXPECT_TRUE(host.openedFolders().empty());
    EXPECT_EQ(acts(), std::vector<std::string>{"Startdownload"});
}

TEST(BitTorrentStateName, NamesEveryState)
{
    const std::pair<int, const wchar_t*> table[] = {
        {1, L"checking"},   {2, L"dl metadata"},     {3, L"downloading"}, {4, L"finished"}, {5, L"seeding"},
        {6, L"allocating"}, {7, L"checking resume"}, {0, L"<>"},          {8, L"<>"},       {-1, L"<>"},
    };
    for (const auto& [state, text] : table)
        EXPECT_EQ(stateName(state), text) << state;
}

TEST(BitTorrentStatus, DescribesEachStateAsShown)
{
    constexpr int64_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        TorrentProgress in;
        std::wstring status;
        std::optional<std::wstring> detail;
        int32_t percent;
        std::optional<bool> indicator;
        bool downloading;
    };
    const Case cases[] = {
        {"250 MiB left at 2 MiB/s",
         {3, 500000, 250 * MiB, 500 * MiB, int32_t(2 * MiB), ""},
         L"downloading",
         L"\n目前進度: 250.00 M / 500.00 M [下載速度: 2.00 mb/s]\n剩餘時間: 00小時02分05秒",
         50,
         false,
         true},
        {"a tracker answered",
         {3, 999999, 0, 10 * MiB, int32_t(MiB / 2), "http://127.0.0.1:7/announce"},
         L"downloading [http://127.0.0.1:7/announce]",
         L"\n目前進度: 0.00 M / 10.00 M [下載速度: 0.50 mb/s]\n剩餘時間: 00小時00分20秒",
         99,
         false,
         true},
        {"less than one MiB left",
         {3, 990000, 100 * MiB - 943718, 100 * MiB, 1, ""},
         L"downloading",
         L"\n目前進度: 99.10 M / 100.00 M [下載速度: 0.00 mb/s]\n剩餘時間: 00小時00分00秒",
         99,
         false,
         true},
        {"no rate",
         {3, 0, 0, 100 * MiB, 0, ""},
         L"downloading",
         L"\n目前進度: 0.00 M / 100.00 M [下載速度: 0.00 mb/s]\n剩餘時間: 00小時00分00秒",
         0,
         false,
         true},
        {"more hours than 32 bits of seconds",
         {3, 0, 0, 1000000 * MiB, 1, ""},
         L"downloading",
         L"\n目前進度: 0.00 M / 1000000.00 M [下載速度: 0.00 mb/s]\n剩餘時間: --小時--分--秒",
         0,
         false,
         true},
        {"checking",
         {1, 123456, 3 * MiB / 2, 8 * MiB, 0, "http://127.0.0.1:7/announce"},
         L"checking",
         L"\n目前進度: 1.50 M / 8.00 M",
         12,
         true,
         false},
        {"checking resume data",
         {7, 0, 0, 8 * MiB, 0, ""},
         L"checking resume",
         L"\n目前進度: 0.00 M / 8.00 M",
         0,
         true,
         false},
        {"seeding keeps the detail",
         {5, 1000000, 8 * MiB, 8 * MiB, 0, "http://t/announce"},
         L"seeding",
         std::nullopt,
         100,
         std::nullopt,
         false},
        {"unknown state", {9, 0, 0, 0, 0, ""}, L"<>", std::nullopt, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = describeTorrentProgress(c.in);
        EXPECT_EQ(out.statusText, c.status);
        EXPECT_EQ(out.detailText, c.detail);
        EXPECT_EQ(out.progressPercent, c.percent);
        EXPECT_EQ(out.workingIndicator, c.indicator);
        EXPECT_EQ(out.downloading, c.downloading);
    }
}

// The session's download limit holds the delivery to the rate asked for, also against a peer on
// the local network: the payload the only seeder sends arrives at the limit within 15 %.
TEST_F(BitTorrentTest, TheDownloadLimitHoldsTheTransferToTheRate)
{
    constexpr int64_t limit = 2 << 20;
    // Small pieces: the progress counts whole pieces, and a large one would move it in steps
    // that a window of a few seconds cannot average out.
    makeSwarm({{"data/big.bin", 16 << 20}}, 16 * 1024);
    torrentAlreadyFetched();
    launcherState.downloadRateLimit = limit;
    startWorker();
    // The average over the transfer: from the first payload byte the seeder sends to the last
    // one we have (the progress at 100; the finish's own steps that follow are not the limit's).
    constexpr int64_t firstBytes = 0, lastBytes = 16 << 20;
    ASSERT_TRUE(waitFor([&] { return seeder->uploadedPayload() > 0; }, 60s, 2ms)) << wideToUtf8(detailNow());
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= 100; }, 60s, 2ms)) << wideToUtf8(detailNow());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    ASSERT_TRUE(waitFor([] { return detailNow() == completionText; }, 60s, 2ms)) << wideToUtf8(detailNow());
    expectInstalledContent();
    EXPECT_TRUE(rateNearLimit("download", static_cast<double>(lastBytes - firstBytes), seconds, limit));
}

// The session's upload limit holds the seeding after the finish to the rate asked for, also
// towards a peer on the local network: a leecher that can get the payload from us only receives
// it at the limit within 15 %. Then a host that wants the
// folder back ends the seeding.
TEST_F(BitTorrentTest, TheUploadLimitHoldsTheSeedingToTheRate)
{
    constexpr int64_t limit = 2 << 20;
    constexpr int64_t size = 16 << 20;
    makeSwarm({{"data/big.bin", size}});
    torrentAlreadyFetched();
    launcherState.uploadRateLimit = limit;
    startWorker();
    ASSERT_TRUE(waitForCompletion()) << wideToUtf8(detailNow());
    seeder.reset();  // we are the only source now

    LoopbackSeeder::Options leecherOptions;
    leecherOptions.seedMode = false;
    // Over TCP: uTP's delay-based congestion control backs off whenever the loaded machine delays
    // a packet, and would measure the machine rather than our limit.
    leecherOptions.allowUtp = false;
    fs::create_directories(dir() / "leecher");
    LoopbackSeeder leecher(torrentBytes, (dir() / "leecher").string(), leecherOptions);
    // Measured over the middle of the transfer, from 2 MiB to 14 MiB received: the start (the
    // leecher's handshake and its first requests) and the end (its last pieces hashed) are the
    // leecher's pace, not ours.
    constexpr int64_t from = 2 << 20, to = 14 << 20;
    ASSERT_TRUE(waitFor([&] { return leecher.downloadedPayload() >= from; }, 60s, 2ms))
        << "the leecher got nothing from us";
    const auto first = std::chrono::steady_clock::now();
    const int64_t firstBytes = leecher.downloadedPayload();
    int64_t lastBytes = 0;
    ASSERT_TRUE(waitFor([&] { return (lastBytes = leecher.downloadedPayload()) >= to; }, 60s, 2ms));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    ASSERT_TRUE(waitFor([&] { return leecher.complete(); }, 60s, 2ms));
    EXPECT_EQ(fileContent(dir() / "leecher" / "game/data/big.bin"), fileContent(installDir / "game/data/big.bin"));
    EXPECT_TRUE(rateNearLimit("upload", static_cast<double>(lastBytes - firstBytes), seconds, limit));

    // The host takes the install folder back (the window's verify): the seeding ends, the worker
    // with it, and the install counts as complete.
    EXPECT_TRUE(launcherState.installComplete);
    EXPECT_FALSE(workerDone);
    host.keepSeeding = false;
    EXPECT_TRUE(waitFor([&] { return workerDone.load(); }, 10s));
}

// A pause pauses the session: the paused text shows, the bar and the seeder stand still; going
// on resumes from the session's state and the content ends byte-identical.
TEST_F(BitTorrentTest, APauseHoldsTheTorrentAndItsContinuationCompletesIt)
{
    makeSwarm({{"data/a.bin", 6 << 20}, {"data/b.bin", 2 << 20}}, 64 * 1024);
    torrentAlreadyFetched();
    launcherState.downloadRateLimit = 2 << 20;  // slow enough for the pause to meet the transfer
    startWorker();
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= 20; }, 60s, 2ms)) << wideToUtf8(detailNow());
    launcherState.paused = true;
    ASSERT_TRUE(waitFor([] { return launcherState.pauseHeld.load(); }, 10s));
    EXPECT_EQ(detailNow().rfind(L"\n已暫停下載\n", 0), 0u) << wideToUtf8(detailNow());
    // The session has let go of its peer: the seeder counts no connection (a count quiet for a
    // while proves nothing: the pause is applied on the session's own thread after pauseHeld).
    ASSERT_TRUE(waitFor([&] { return seeder->connectedPeers() == 0; }, 10s))
        << "the seeder stays connected in the pause";
    const int64_t sent = seeder->uploadedPayload();
    const int32_t percent = launcherState.progressPercent;
    EXPECT_LT(percent, 100);
    // Held: nothing moves (a pause of time is what this shows).
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(seeder->uploadedPayload(), sent);
    EXPECT_EQ(launcherState.progressPercent, percent);
    EXPECT_EQ(detailNow().rfind(L"\n已暫停下載\n", 0), 0u);
    EXPECT_FALSE(workerDone);

    launcherState.paused = false;
    ASSERT_TRUE(waitForCompletion(20s)) << wideToUtf8(detailNow());
    EXPECT_FALSE(launcherState.pauseHeld);
    expectInstalledContent();
}

// The configuration's web seeds: the CDN alone installs the game when no peer is online, and with a
// swarm beside it the two together finish. Exact content either way, and nothing fetched twice.
class BitTorrentWebSeedTest : public BitTorrentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BitTorrentWebSeedTest, InstallsTheGameExactlyFetchingNothingTwice)
{
    if (!Nginx::available())
        GTEST_SKIP() << "nginx is not installed";
    const bool swarm = GetParam();
    constexpr int pieceSize = 64 * 1024;
    constexpr int64_t total = (3 << 20) + 700 * 1024 + 13 + 1;
    const std::vector<GeneratedFile> files = {
        {"data/a.bin", 3 << 20}, {"data/sub/b.bin", 700 * 1024 + 13}, {"readme.txt", 1}};
    if (swarm)
        makeSwarm(files, pieceSize);
    else
        makeTorrent(files, pieceSize);
    torrentAlreadyFetched();
    auto cdn = startCdn();
    launcherState.webSeeds = {cdn->url("/")};

    startWorker();
    ASSERT_TRUE(waitForCompletion()) << wideToUtf8(detailNow());
    expectInstalledContent();
    int64_t fromCdn = 0;
    for (const auto& line : cdn->accessLog())
        fromCdn += std::atoll(line.substr(line.rfind(' ') + 1).c_str());
    const int64_t fromSwarm = seeder ? seeder->uploadedPayload() : 0;
    if (!swarm) {
        EXPECT_EQ(fromCdn, total);
    }
    // What the sources sent adds up to the game, but for blocks both were asked for at the end.
    EXPECT_GE(fromCdn + fromSwarm, total);
    EXPECT_LE(fromCdn + fromSwarm, total + 8 * pieceSize);
}

INSTANTIATE_TEST_SUITE_P(Sources, BitTorrentWebSeedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SwarmAndWebSeed" : "WebSeedAlone";
                         });

// A web seed that answers 404, or one that stalls mid-answer, does not hold the swarm up. Its
// requests carry the configuration's user agent.
TEST_F(BitTorrentTest, AFailingWebSeedDoesNotStopTheSwarm)
{
    makeSwarm({{"data/a.bin", 2 << 20}, {"data/b.bin", 1 << 20}}, 64 * 1024);
    torrentAlreadyFetched();
    launcherState.userAgent = L"VoxaneAgent/2.0 (test)";
    FileServer broken;
    for (const char* file : {"data/a.bin", "data/b.bin"}) {
        const std::string path = std::string("/stalls/game/") + file;
        broken.addFile(path, readFile(dir() / "seed" / "game" / file));
        // Answers, then sends 16 bytes a second: alive, but of no use.
        broken.script(path, {}, FileServer::Answer{0, false, false, false, -1, 16, 1000ms});
    }
    broken.start();
    launcherState.webSeeds = {broken.url("/missing/"), broken.url("/stalls/")};

    startWorker();
    ASSERT_TRUE(waitForCompletion(60s)) << wideToUtf8(detailNow());
    expectInstalledContent();
    const auto requests = broken.requests();
    ASSERT_FALSE(requests.empty()) << "the web seeds were never asked";
    bool asked404 = false, askedStalling = false;
    for (const auto& r : requests) {
        asked404 |= r.path.rfind("/missing/", 0) == 0;
        askedStalling |= r.path.rfind("/stalls/", 0) == 0;
        const auto agent = r.headers.find("User-Agent");
        ASSERT_NE(agent, r.headers.end()) << r.path;
        EXPECT_EQ(agent->second, "VoxaneAgent/2.0 (test)");
    }
    EXPECT_TRUE(asked404);
    EXPECT_TRUE(askedStalling);
}

// The player's download limit and pause hold for a web seed as for peers: the CDN alone sends at
// the limit within 15 %, and a pause holds the transfer until it goes on.
TEST_F(BitTorrentTest, TheLimitAndThePauseHoldForAWebSeed)
{
    if (!Nginx::available())
        GTEST_SKIP() << "nginx is not installed";
    constexpr int64_t limit = 2 << 20;
    constexpr int64_t size = 32 << 20;
    // Two files: a torrent of one file is named after that file, and its content lies elsewhere.
    makeTorrent({{"data/big.bin", size - 1024}, {"data/small.bin", 1024}}, 16 * 1024);
    torrentAlreadyFetched();
    auto cdn = startCdn();
    launcherState.webSeeds = {cdn->url("/")};
    launcherState.downloadRateLimit = limit;
    startWorker();
    // Measured from 10 % to 60 % of the game: the start (the first request) is not the limit's,
    // and the pause that follows must meet the transfer. The 40 % left take 6 s at the limit: the
    // pause takes hold at the session thread's next turn, which a loaded machine may delay (as it
    // delays the progress shown) while libtorrent's own threads go on receiving; with 15 % left
    // the game was once complete before the pause took hold.
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= 10; }, 60s, 2ms)) << wideToUtf8(detailNow());
    const auto first = std::chrono::steady_clock::now();
    const int32_t firstPercent = launcherState.progressPercent;
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= 60; }, 60s, 2ms)) << wideToUtf8(detailNow());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    const double bytes = static_cast<double>(launcherState.progressPercent - firstPercent) / 100.0 * size;
    EXPECT_TRUE(rateNearLimit("web seed", bytes, seconds, limit));

    launcherState.paused = true;
    ASSERT_TRUE(waitFor([] { return launcherState.pauseHeld.load(); }, 10s));
    EXPECT_EQ(detailNow().rfind(L"\n已暫停下載\n", 0), 0u) << wideToUtf8(detailNow());
    // The session has let go of the web seed: its connections close, and nginx has logged each
    // request (a log quiet for 300 ms proves neither: libtorrent closes the connections on its
    // network thread after pauseHeld, at a time a loaded machine decides).
    ASSERT_TRUE(waitFor([&] { return cdn->openConnections() == 0; }, 10s))
        << cdn->openConnections() << " connections to the web seed stay open in the pause";
    const size_t requests = cdn->accessLog().size();
    ASSERT_GT(requests, 0u);
    const int32_t percent = launcherState.progressPercent;
    // Held: nothing moves, and the web seed is not called again (a pause of time is what this
    // shows).
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(launcherState.progressPercent, percent);
    EXPECT_EQ(cdn->openConnections(), 0);
    EXPECT_EQ(cdn->accessLog().size(), requests);

    launcherState.paused = false;
    launcherState.downloadRateLimit = 0;
    ASSERT_TRUE(waitForCompletion(30s)) << wideToUtf8(detailNow());
    expectInstalledContent();
}
