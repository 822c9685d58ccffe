#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <zlib.h>

#include "common/Utils.h"
#include "download/CloseSequence.h"
#include "download/DownloadWorker.h"
#include "download/RangeWindow.h"
#include "download/RangedDownloader.h"
#include "download/archive/InstallRecord.h"
#include "download/archive/ZipArchive.h"
#include "launch/LauncherState.h"
#include "launch/SettingsFile.h"
#include "platform/InstallLock.h"
#include "support/DeliveryFixture.h"
#include "support/FakeHost.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/RefusingPort.h"
#include "support/Sandbox.h"
#include "support/Wait.h"
#include "support/ZipArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::vector<std::pair<std::string, std::string>>;

// A zip archive of these files (name, content), stored uncompressed.
void makeArchive(const fs::path& path, const Files& files)
{
    ASSERT_TRUE(makeZipArchive(path, files));
}

class DownloadWorkerTest : public DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        setDownloadTimeouts({5, 2});
        fs::create_directories(installDir());
        prepareRun();
    }
    void TearDown() override
    {
        launcherState.stopRequested = true;
        if (worker.joinable())
            worker.join();
        DeliveryFixture::TearDown();
    }

    fs::path installDir() const { return dir() / "install"; }

    void prepareRun() { prepareCdnRun(host, installDir()); }
    void startWorker()
    {
        worker = std::thread([this] {
            downloadWorker();
            workerEnded = true;
        });
    }
    void stopWorker()
    {
        launcherState.stopRequested = true;
        worker.join();
    }
    // Ends the worker started by startWorker as a front-end does, through the close sequence; true
    // when it ended within the sequence's grace.
    bool closeWorker()
    {
        const bool ended = runCloseSequence({}, [this](std::chrono::milliseconds limit) {
            return waitFor([this] { return workerEnded.load(); }, limit);
        });
        if (ended)
            worker.join();
        return ended;
    }
    // Runs the worker to its end; a worker still busy after `limit` is stopped and the test fails.
    void runWorker(std::chrono::seconds limit = 60s)
    {
        std::atomic<bool> ended{false};
        worker = std::thread([&ended] {
            downloadWorker();
            ended = true;
        });
        if (!waitFor([&ended] { return ended.load(); }, limit))
            ADD_FAILURE() << "the worker did not end within " << limit.count() << " s";
        stopWorker();
    }

    std::vector<std::string> acts() const
    {
        std::vector<std::string> out;
        for (const auto& event : publisher->events()) {
            rapidjson::Document body;
            body.Parse(event.body.c_str());
            out.push_back(body.IsObject() && body.HasMember("act") ? body["act"].GetString() : "?");
        }
        return out;
    }
    // Polls until the condition holds; false after the limit.
    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    FakeHost host;
    std::thread worker;
    std::atomic<bool> workerEnded{false};  // set by the worker startWorker started
};

TEST(DeliveryOperations, AcceptedUrlsAndFileNames)
{
    const char withZeroByte[] = "http://127.0.0.1/x.zip\0.so";
    EXPECT_TRUE(isAcceptedUrl("http://127.0.0.1/a.zip"));
    EXPECT_TRUE(isAcceptedUrl("https://127.0.0.1/a.zip"));
    EXPECT_TRUE(isAcceptedUrl("ftp://127.0.0.1/a.zip?from=http://127.0.0.1/"));
    EXPECT_FALSE(isAcceptedUrl("HTTP://127.0.0.1/a.zip"));
    EXPECT_FALSE(isAcceptedUrl("ftp://127.0.0.1/a.zip"));

    const std::pair<std::string, std::string> names[] = {
        {"http://127.0.0.1/a/b/pack1.zip?v=2", "pack1.zip?v=2"},
        {"http://127.0.0.1/data/", ""},
        {"http://127.0.0.1/..", ""},
        {"http://127.0.0.1/.", ""},
        {"http://127.0.0.1/a\\..\\..\\x.zip", ""},
        {"http://127.0.0.1/C:x.zip", ""},
        {std::string(withZeroByte, sizeof withZeroByte - 1), ""},
        {"http://127.0.0.1/..zip", "..zip"},
    };
    for (const auto& [url, name] : names)
        EXPECT_EQ(fileNameFromUrl(url), name) << url;
}

TEST(DeliveryOperations, AWaitEndsSoonAfterAStop)
{
    launcherState.resetForTesting();
    EXPECT_FALSE(waitUnlessStopped(30ms));
    std::thread stopper([] {
        std::this_thread::sleep_for(50ms);  // the stop comes while the wait is under way
        launcherState.stopRequested = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUnlessStopped(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stopper.join();
    launcherState.resetForTesting();
}

// No URL list, or an empty one: the run starts and ends at once, and says so.
TEST_F(DownloadWorkerTest, AnEmptyListEndsAtOnceWithJustStart)
{
    for (bool listPresent : {true, false}) {
        SCOPED_TRACE(listPresent);
        prepareRun();
        FakeHost fresh;
        launcherState.mainWindow = &fresh;
        launcherState.urlsPresent = listPresent;
        const size_t eventsBefore = publisher->events().size();

        runWorker();
        EXPECT_EQ(status(), L"檔案完成: 0 / 0\n");
        EXPECT_EQ(detail(), L"全部處理完畢\n");
        EXPECT_EQ(launcherState.progressPercent, 100);
        const auto all = acts();
        EXPECT_EQ(std::vector<std::string>(all.begin() + eventsBefore, all.end()),
                  (std::vector<std::string>{"Startdownload", "justStart"}));
        EXPECT_EQ(fresh.openedFolders(), std::vector<std::wstring>{installDir().wstring()});
    }
}

// A recorded name is skipped, also when a later URL repeats a name recorded in this run; a query
// stays part of the name; what is downloaded is extracted, deleted and recorded.
TEST_F(DownloadWorkerTest, RecordedNamesAreSkippedAndNewArchivesInstalled)
{
    makeArchive(dir() / "pack2.zip", {{"Voxane/readme.txt", "hello"}, {"Voxane/Data/a.bin", makeContent(70'000)}});
    FileServer server;
    server.addFile("/b/pack2.zip", readFile(dir() / "pack2.zip"));
    server.start();
    configure({server.url("/a/pack1.zip"), server.url("/b/pack2.zip?v=2"), server.url("/c/pack2.zip?v=2")});
    launcherState.completedFiles = {"pack1.zip"};

    runWorker();
    EXPECT_EQ(status(), L"檔案完成: 3 / 3\n");
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_EQ(acts(), (std::vector<std::string>{"Startdownload", "download"}));
    EXPECT_EQ(readFile(installDir() / "Voxane" / "readme.txt"), "hello");
    EXPECT_TRUE(readFile(installDir() / "Voxane" / "Data" / "a.bin") == makeContent(70'000));
    EXPECT_FALSE(fs::exists(installDir() / "pack2.zip?v=2")) << "the archive is deleted once extracted";
    EXPECT_EQ(server.requests().size(), 2u) << "one probe and one body, for the middle URL only";
    EXPECT_EQ(launcherState.completedFiles, (std::vector<std::string>{"pack1.zip", "pack2.zip?v=2"}));
    EXPECT_EQ(readSettingsFile(), composeSettingsText(Cdn, installDir().wstring(), &launcherState.completedFiles));
    EXPECT_FALSE(launcherState.workingIndicator);
}

// Game files named like the archives of the configuration, at the top of the game: each archive
// downloads under a name no entry can take, so none is renamed over the archive being extracted
// or taken for a partial download, and every file ends as its archive says.
TEST_F(DownloadWorkerTest, GameFilesNamedLikeTheArchivesAreInstalledLikeAnyOther)
{
    makeArchive(dir() / "a.zip", {{"a.zip", "game file a"}, {"b.zip", "game file b"}, {"c.zip", "game file c"}});
    makeArchive(dir() / "b.zip", {{"Voxane/readme.txt", "hello"}, {"c.zip", "game file c, second version"}});
    makeArchive(dir() / "c.zip", {{"Voxane/c.txt", "from c"}});
    FileServer server;
    for (const char* name : {"a.zip", "b.zip", "c.zip"})
        server.addFile(std::string("/cdn/") + name, readFile(dir() / name));
    server.start();
    configure({server.url("/cdn/a.zip"), server.url("/cdn/b.zip"), server.url("/cdn/c.zip")});

    runWorker();
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_EQ(launcherState.completedFiles, (std::vector<std::string>{"a.zip", "b.zip", "c.zip"}));
    EXPECT_EQ(readFile(installDir() / "a.zip"), "game file a");
    EXPECT_EQ(readFile(installDir() / "b.zip"), "game file b");
    EXPECT_EQ(readFile(installDir() / "c.zip"), "game file c, second version");
    EXPECT_EQ(readFile(installDir() / "Voxane" / "readme.txt"), "hello");
    EXPECT_EQ(readFile(installDir() / "Voxane" / "c.txt"), "from c");
    EXPECT_EQ(server.requests().size(), 6u) << "each archive once: a probe and its body";
    for (const auto& item : fs::directory_iterator(installDir())) {
        const std::string name = item.path().filename().string();
        EXPECT_TRUE(!CZipArchive::isTemporaryName(name) || name == installRecordName) << item.path();
    }
    // Each archive recorded with what it put in place, a file two of them brought under both.
    const auto recorded = [](const std::string& name, const std::string& content) {
        return RecordedFile{name, content.size(),
                            static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                          static_cast<uInt>(content.size())))};
    };
    InstallRecord expected;
    expected.archives["a.zip"] = {recorded("a.zip", "game file a"), recorded("b.zip", "game file b"),
                                  recorded("c.zip", "game file c")};
    expected.archives["b.zip"] = {recorded("Voxane/readme.txt", "hello"),
                                  recorded("c.zip", "game file c, second version")};
    expected.archives["c.zip"] = {recorded("Voxane/c.txt", "from c")};
    // Each file also carries the stamp it had when its archive was recorded: the file the second
    // archive wrote again has another one than the first archive recorded.
    InstallRecord record = readInstallRecord(installDir().string()).record;
    ASSERT_EQ(record.archives["a.zip"].size(), 3u);
    ASSERT_EQ(record.archives["b.zip"].size(), 2u);
    EXPECT_NE(record.archives["a.zip"][2].stamp, record.archives["b.zip"][1].stamp);
    for (auto& [name, files] : record.archives) {
        for (RecordedFile& file : files) {
            EXPECT_TRUE(file.stamp) << name << ": " << file.name;
            file.stamp.reset();
        }
    }
    EXPECT_EQ(record, expected);
}

// A partial archive an earlier version left under the plain name, written after the settings
// file, is taken over and resumed; a plain file that was there before the settings file was last
// written (a game file of an archive installed before) stays as it is.
TEST_F(DownloadWorkerTest, APartialArchiveUnderThePlainNameIsTakenOverNeverAnOlderFile)
{
    makeArchive(dir() / "pack.zip", {{"Voxane/a.bin", makeContent(200'000)}});
    const std::string archive = readFile(dir() / "pack.zip");
    const std::string partial = archive.substr(0, archive.size() / 2);
    FileServer server;
    server.addFile("/pack.zip", archive);
    server.addFile("/more.zip", archive);
    server.start();

    writeFile(installDir() / "more.zip", "a game file from an archive installed before");
    const auto old = fs::file_time_type::clock::now() - 1h;
    fs::last_write_time(installDir() / "more.zip", old);
    writeSettingsFile(composeSettingsText(Cdn, installDir().wstring(), nullptr));
    writeFile(installDir() / archiveDownloadName("pack.zip"), partial);
    configure({server.url("/pack.zip")});
    runWorker();
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().range,
              "bytes=" + std::to_string(partial.size()) + "-" + std::to_string(archive.size()))
        << "the partial archive is resumed";
    EXPECT_FALSE(fs::exists(installDir() / archiveDownloadName("pack.zip")));

    prepareRun();
    configure({server.url("/more.zip")});
    runWorker();
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_EQ(readFile(installDir() / "more.zip"), "a game file from an archive installed before");
    EXPECT_TRUE(readFile(installDir() / "Voxane" / "a.bin") == makeContent(200'000));
}

// A writable install folder in which no lock can be had at all (here: its path leaves no room for
// the lock file's name) ends the delivery with a message before anything is fetched: two copies
// could otherwise write into the same archive.
TEST_F(DownloadWorkerTest, AFolderThatCannotBeLockedIsNotWrittenInto)
{
    fs::path folder = installDir();
    const std::string level(200, 'x');
    const auto lockPathLength = [&] { return (folder / InstallLock::fileName).string().size(); };
    while (lockPathLength() + level.size() + 1 < PATH_MAX)
        folder /= level;
    folder /= std::string(PATH_MAX - lockPathLength() + 1, 'y');
    ASSERT_LT(folder.string().size(), static_cast<size_t>(PATH_MAX));
    ASSERT_GE((folder / InstallLock::fileName).string().size(), static_cast<size_t>(PATH_MAX));
    fs::create_directories(folder);

    FileServer server;
    server.addFile("/pack.zip", "never asked for");
    server.start();
    configure({server.url("/pack.zip")});
    launcherState.installDir = folder.wstring();
    runWorker();
    EXPECT_EQ(detail(), L"下載失敗\n");
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].question, Host::Question::InstallFolderUnlockable);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(acts(), std::vector<std::string>{});
}

// A URL that is never handed to the downloader holds the worker until a stop.
TEST_F(DownloadWorkerTest, AnUnusableUrlWaitsForTheStop)
{
    for (const std::string& url : {std::string("ftp://127.0.0.1/pack.zip"), std::string("http://127.0.0.1/\xff.zip")}) {
        prepareRun();
        configure({url});
        const size_t eventsBefore = publisher->events().size();
        startWorker();
        ASSERT_TRUE(waitFor([] { return status() == L"檔案完成: 0 / 1\n"; }, 10s)) << wideToUtf8(status());
        // The worker is to hold here: nothing else happens before the stop.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(status(), L"檔案完成: 0 / 1\n");
        EXPECT_EQ(detail(), L"");
        stopWorker();
        EXPECT_EQ(detail(), L"下載失敗\n");
        EXPECT_EQ(publisher->events().size(), eventsBefore + 1) << "Startdownload only";
        EXPECT_TRUE(host.openedFolders().empty());
    }
}

// A file that keeps failing is tried again with growing pauses, until a stop ends the run.
TEST_F(DownloadWorkerTest, AFailingFileIsRetriedWithGrowingPausesUntilAStop)
{
    setRetryDelays(100ms, 400ms);
    FileServer server;
    server.script("/pack.zip", {}, FileServer::Answer{.status = 500});
    server.start();
    configure({server.url("/pack.zip")});

    startWorker();
    // How many attempts fit in this time is what is measured (the pauses must grow); on a slow
    // machine the test waits on for the two attempts it needs to see.
    std::this_thread::sleep_for(1200ms);
    waitFor([&] { return server.requests().size() >= 20; }, 30s);
    stopWorker();
    const size_t attempts = server.requests().size() / 10;  // ten sends per attempt
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 7u) << "pauses of 100, 200, 400, 400 ms leave room for about five attempts";
    EXPECT_EQ(detail(), L"下載失敗\n");
    EXPECT_EQ(acts(), std::vector<std::string>{"Startdownload"});
    EXPECT_TRUE(host.openedFolders().empty());
}

// While the worker waits for the next attempt, the detail text says why (the HTTP status or the
// network error) and counts the seconds to the next attempt down, so the bar never stands mute.
TEST_F(DownloadWorkerTest, TheWaitBeforeTheNextAttemptSaysWhyAndWhen)
{
    setRetryDelays(2500ms, 2500ms);
    FileServer server;
    server.script("/pack.zip", {}, FileServer::Answer{.status = 503});
    server.start();
    RefusingPort refusing;
    const std::pair<std::string, std::wstring> cases[] = {
        {server.url("/pack.zip"), L"下載未完成: 伺服器回應 HTTP 503\n"},
        {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/pack.zip", L"下載未完成: 無法連線到伺服器\n"},
    };
    auto showsSoon = [](const std::wstring& text) {
        for (int i = 0; i < 1000 && detail() != text; ++i)
            std::this_thread::sleep_for(10ms);
        return detail() == text;
    };
    for (const auto& [url, reason] : cases) {
        SCOPED_TRACE(url);
        prepareRun();
        configure({url});
        startWorker();
        EXPECT_TRUE(showsSoon(reason + L"3 秒後重新嘗試")) << wideToUtf8(detail());
        EXPECT_TRUE(showsSoon(reason + L"2 秒後重新嘗試")) << wideToUtf8(detail());
        stopWorker();
        EXPECT_EQ(detail(), L"下載失敗\n");
        EXPECT_TRUE(host.messages().empty());
    }
}

// While the worker waits for a server that went away, the bar and the amounts show the bytes on
// disk, not 0; a new attempt starts from there too. A file whose size no server has stated yet
// stays at 0.
TEST_F(DownloadWorkerTest, TheWaitKeepsTheBarAtTheBytesOnDisk)
{
    setRetryDelays(3000ms, 3000ms);
    const std::string content = makeContent(400'000);
    FileServer server;
    server.addFile("/pack.zip", content);
    // The probe, then a body cut off after 100,000 bytes, then a server that is down (reset).
    server.script("/pack.zip", {{}, {.cutAfter = 100'000, .reset = true}}, FileServer::Answer{.reset = true});
    server.start();
    configure({server.url("/pack.zip")});

    startWorker();
    const std::wstring reason = L"下載未完成: 連線中斷\n";
    ASSERT_TRUE(waitFor([&] { return detail().find(reason) == 0; }, 20s)) << wideToUtf8(detail());
    const auto onDisk = static_cast<int64_t>(fs::file_size(installDir() / archiveDownloadName("pack.zip")));
    ASSERT_GT(onDisk, 0);
    const int32_t percent = progressPercentOf(onDisk, static_cast<int64_t>(content.size()));
    EXPECT_GT(percent, 0);
    EXPECT_EQ(launcherState.progressPercent, percent);
    EXPECT_EQ(detail().substr(reason.size(), amountsText(onDisk, 400'000).size()), amountsText(onDisk, 400'000))
        << wideToUtf8(detail());
    EXPECT_NE(detail().find(L" 秒後重新嘗試]"), std::wstring::npos) << wideToUtf8(detail());
    // The next attempt, which meets the server down, keeps the bar where it was.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() >= 3; }, 20s));
    EXPECT_EQ(launcherState.progressPercent, percent);
    stopWorker();
    EXPECT_EQ(launcherState.progressPercent, percent);

    // Down from the start, nothing is known of the file's size: the bar stays at 0.
    prepareRun();
    FileServer down;
    down.script("/pack.zip", {}, FileServer::Answer{.reset = true});
    down.start();
    configure({down.url("/pack.zip")});
    startWorker();
    ASSERT_TRUE(waitFor([&] { return detail().find(L"下載未完成: ") == 0; }, 20s)) << wideToUtf8(detail());
    EXPECT_EQ(launcherState.progressPercent, 0);
    EXPECT_NE(detail().find(L"\n3 秒後重新嘗試"), std::wstring::npos) << wideToUtf8(detail());
    stopWorker();
}

// A file is started over only when the server cannot continue it: body requests that keep failing
// (a server error, after a probe that found the file) never cost the partial archive.
TEST_F(DownloadWorkerTest, AServerThatKeepsFailingNeverCostsThePartialArchive)
{
    makeArchive(dir() / "pack.zip", {{"Voxane/a.bin", makeContent(200'000)}});
    const std::string archive = readFile(dir() / "pack.zip");
    FileServer server;
    server.addFile("/pack.zip", archive);
    std::vector<FileServer::Answer> script;
    for (int attempt = 0; attempt < 6; ++attempt) {
        script.push_back({});  // the probe
        script.insert(script.end(), 10, FileServer::Answer{.status = 500});
    }
    server.script("/pack.zip", script);
    server.start();
    const std::string partial = archive.substr(0, archive.size() / 2);
    writeFile(installDir() / archiveDownloadName("pack.zip"), partial);
    configure({server.url("/pack.zip")});

    runWorker();
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_TRUE(readFile(installDir() / "Voxane" / "a.bin") == makeContent(200'000));
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 6 * 11 + 2u);
    EXPECT_EQ(log.back().range, "bytes=" + std::to_string(partial.size()) + "-" + std::to_string(archive.size()))
        << "the seventh attempt resumes the partial archive";
}

// An archive that does not extract cleanly is deleted and downloaded again, never recorded.
TEST_F(DownloadWorkerTest, ADamagedArchiveIsDownloadedAgainNotRecorded)
{
    makeArchive(dir() / "pack.zip", {{"Voxane/a.bin", std::string(100'000, 'a')}});
    std::string damaged = readFile(dir() / "pack.zip");
    damaged[damaged.find("aaaa") + 5000] = 'b';  // the stored data no longer matches its CRC
    FileServer server;
    server.addFile("/pack.zip", damaged);
    server.start();
    configure({server.url("/pack.zip")});

    startWorker();
    waitFor([&] { return server.requests().size() >= 4; }, 30s);
    stopWorker();
    EXPECT_GE(server.requests().size(), 4u) << "downloaded twice";
    EXPECT_TRUE(launcherState.completedFiles.empty());
    EXPECT_FALSE(fs::exists(dir() / "VOXANE.ini"));
    EXPECT_EQ(acts(), std::vector<std::string>{"Startdownload"});
}

// A resumed install whose folder was removed meanwhile gets its folder back and installs.
TEST_F(DownloadWorkerTest, ARemovedInstallFolderIsMadeAgain)
{
    makeArchive(dir() / "pack.zip", {{"Voxane/readme.txt", "hello"}});
    FileServer server;
    server.addFile("/pack.zip", readFile(dir() / "pack.zip"));
    server.start();
    configure({server.url("/pack.zip")});
    fs::remove_all(installDir());

    runWorker();
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_EQ(readFile(installDir() / "Voxane" / "readme.txt"), "hello");
}

// A stop while an archive downloads never makes it count as complete, even when the previous
// step left the progress at 100: the partial archive stays for the resume and nothing is recorded.
TEST_F(DownloadWorkerTest, AStopDuringADownloadKeepsThePartialArchive)
{
    makeArchive(dir() / "pack.zip", {{"Voxane/a.bin", makeContent(400'000)}});
    FileServer server;
    server.addFile("/pack.zip", readFile(dir() / "pack.zip"));
    FileServer::Answer slow;
    slow.slowChunk = 16'384;
    slow.slowDelay = 400ms;
    server.script("/pack.zip", {}, slow);
    server.start();
    configure({server.url("/pack.zip")});
    launcherState.progressPercent = 100;  // as an extraction leaves it

    startWorker();
    // Close once the body has been asked for, before its first piece arrives.
    waitFor([&] { return server.requests().size() >= 2; }, 30s);
    EXPECT_TRUE(closeWorker()) << "the worker ends within the close sequence's grace";
    EXPECT_EQ(detail(), L"下載失敗\n");
    EXPECT_TRUE(fs::exists(installDir() / archiveDownloadName("pack.zip")))
        << "the partial archive stays for the resume";
    EXPECT_LT(fs::file_size(installDir() / archiveDownloadName("pack.zip")), fs::file_size(dir() / "pack.zip"));
    EXPECT_TRUE(launcherState.completedFiles.empty());
    EXPECT_FALSE(fs::exists(dir() / "VOXANE.ini"));
}

// An archive that never extracts (here: the server's copy is damaged) is not downloaded forever:
// after three tries in a row the run ends with a message and "下載失敗".
TEST_F(DownloadWorkerTest, AnArchiveThatNeverExtractsEndsTheRunAfterThreeTries)
{
    makeArchive(dir() / "pack.zip", {{"Voxane/a.bin", std::string(100'000, 'a')}});
    std::string damaged = readFile(dir() / "pack.zip");
    damaged[damaged.find("aaaa") + 5000] = 'b';
    FileServer server;
    server.addFile("/pack.zip", damaged);
    server.start();
    configure({server.url("/pack.zip")});

    runWorker();
    EXPECT_EQ(server.requests().size(), 6u) << "three downloads of a probe and a body each";
    EXPECT_EQ(detail(), L"下載失敗\n");
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].caption, L"ERROR");
    EXPECT_EQ(host.messages()[0].question, Host::Question::ExtractionFailed);
    EXPECT_TRUE(launcherState.completedFiles.empty());
    EXPECT_FALSE(fs::exists(installDir() / archiveDownloadName("pack.zip")));
    EXPECT_EQ(acts(), std::vector<std::string>{"Startdownload"});
    EXPECT_TRUE(host.openedFolders().empty());
}

// The main path against real nginx as the CDN: three archives; a stop in the middle of the second;
// a new run resumes it from the bytes on disk; every installed file ends byte-identical; a third
// run downloads nothing.
TEST_F(DownloadWorkerTest, ThreeArchivesFromNginxSurviveAStopAndResume)
{
    if (!Nginx::available())
        GTEST_SKIP() << Nginx::binary << " is not installed (scripts/setup installs nginx-light)";
    const std::vector<Files> packs = {
        {{"Voxane/Data/Pack1/a.bin", makeContent(1'500'000, 11)}, {"Voxane/README.txt", "VOXANE\n"}},
        {{"Voxane/Data/Pack2/big.bin", makeContent(24'000'000, 12)},
         {"Voxane/Data/Pack2/b.bin", makeContent(9'000, 13)}},
        {{"Voxane/Data/Pack3/c.bin", makeContent(800'000, 14)}},
    };
    fs::create_directories(dir() / "cdn");
    for (size_t i = 0; i < packs.size(); ++i)
        makeArchive(dir() / "cdn" / ("VoxaneData" + std::to_string(i + 1) + ".zip"), packs[i]);
    const auto& ca = TestCa::instance();
    Nginx cdn({dir() / "cdn", dir() / "nginx", true, ca.certPath, ca.keyPath, "40m"});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    const std::vector<std::string> urls = {cdn.url("/VoxaneData1.zip"), cdn.url("/VoxaneData2.zip"),
                                           cdn.url("/VoxaneData3.zip")};

    // First run: closed once a fifth of the second archive is on disk.
    configure(urls);
    const fs::path partial = installDir() / archiveDownloadName("VoxaneData2.zip");
    const auto fullSize = fs::file_size(dir() / "cdn" / "VoxaneData2.zip");
    startWorker();
    auto onDisk = [&partial] {
        std::error_code ec;
        const auto size = fs::file_size(partial, ec);
        return ec ? 0 : size;
    };
    waitFor([&] { return onDisk() >= fullSize / 5; }, 60s, 2ms);
    stopWorker();
    EXPECT_EQ(detail(), L"下載失敗\n");
    EXPECT_EQ(status(), L"檔案完成: 1 / 3\n");
    ASSERT_TRUE(fs::exists(partial));
    const auto partialSize = fs::file_size(partial);
    ASSERT_LT(partialSize, fullSize) << "the stop came too late";
    EXPECT_EQ(acts(), std::vector<std::string>{"Startdownload"});
    const std::vector<std::string> firstOnly = {"VoxaneData1.zip"};
    EXPECT_EQ(readSettingsFile(), composeSettingsText(Cdn, installDir().wstring(), &firstOnly));

    // Second run: the startup sequence loads the settings file; archive 2 resumes where it stopped.
    prepareRun();
    configure(urls);
    ASSERT_TRUE(applySettings(readSettingsFile()));
    runWorker();
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_EQ(acts(), (std::vector<std::string>{"Startdownload", "Startdownload", "download"}));
    const auto log = cdn.accessLog();
    // Resumed at the end of the partial archive, over one connection or several.
    const std::string resumed = "GET /VoxaneData2.zip bytes=" + std::to_string(partialSize) + "-";
    EXPECT_NE(
        std::find_if(log.begin(), log.end(), [&](const std::string& line) { return line.rfind(resumed, 0) == 0; }),
        log.end())
        << "no request resumed at " << partialSize;
    for (const auto& pack : packs) {
        for (const auto& [name, content] : pack)
            EXPECT_TRUE(readFile(installDir() / name) == content) << name;
    }
    for (const char* archive : {"VoxaneData1.zip", "VoxaneData2.zip", "VoxaneData3.zip"})
        EXPECT_FALSE(fs::exists(installDir() / archive));

    // Third run: everything is recorded; nothing is requested.
    const size_t requestsBefore = cdn.accessLog().size();
    prepareRun();
    configure(urls);
    ASSERT_TRUE(applySettings(readSettingsFile()));
    EXPECT_EQ(launcherState.completedFiles.size(), 3u);
    runWorker();
    EXPECT_EQ(cdn.accessLog().size(), requestsBefore);
    EXPECT_EQ(acts().back(), "justStart");
    EXPECT_EQ(status(), L"檔案完成: 3 / 3\n");
}

// Against nginx sending slowly: while the archive downloads, its first entries are written (under
// temporary names, whole and checked) and the window still shows the download; once it is
// complete everything is in place and nothing else is left in the folder.
TEST_F(DownloadWorkerTest, AnArchiveIsExtractedWhileItDownloads)
{
    if (!Nginx::available())
        GTEST_SKIP() << Nginx::binary << " is not installed (scripts/setup installs nginx-light)";
    Files pack;
    for (int i = 0; i < 8; ++i)
        pack.push_back({"Voxane/Data/part" + std::to_string(i) + ".bin", makeContent(400'000, 40 + i)});
    fs::create_directories(dir() / "cdn");
    makeArchive(dir() / "cdn" / "VoxaneData1.zip", pack);
    const auto total = fs::file_size(dir() / "cdn" / "VoxaneData1.zip");
    const auto& ca = TestCa::instance();
    Nginx cdn({dir() / "cdn", dir() / "nginx", false, ca.certPath, ca.keyPath, "1m"});
    std::string error;
    ASSERT_TRUE(cdn.start(&error)) << error;
    configure({cdn.url("/VoxaneData1.zip")});

    const fs::path archive = installDir() / archiveDownloadName("VoxaneData1.zip");
    // A whole entry written while the archive is still short of its last byte; seen is what the
    // window showed just before.
    std::wstring seen;
    auto entryWrittenEarly = [&] {
        seen = detail();
        bool whole = false;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(installDir(), ec)) {
            if (CZipArchive::isTemporaryName(item.path().filename().string()) &&
                fs::file_size(item.path(), ec) == 400'000)
                whole = true;
        }
        const auto size = fs::file_size(archive, ec);
        return whole && !ec && size < total;
    };
    startWorker();
    ASSERT_TRUE(waitFor(entryWrittenEarly, 60s, 2ms)) << "no entry was extracted before the last byte";
    EXPECT_EQ(seen.rfind(L"目前進度", 0), 0u) << "the window shows the download while both run";
    ASSERT_TRUE(waitFor([] { return detail() == L"全部處理完畢\n"; }, 60s));
    stopWorker();
    for (const auto& [name, content] : pack)
        EXPECT_TRUE(readFile(installDir() / name) == content) << name;
    std::vector<std::string> left;
    for (const auto& item : fs::recursive_directory_iterator(installDir())) {
        if (item.is_regular_file() && item.path().filename() != InstallLock::fileName &&
            item.path().filename() != installRecordName && item.path().filename().string().rfind("part", 0) != 0)
            left.push_back(item.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(launcherState.completedFiles, std::vector<std::string>{"VoxaneData1.zip"});
}

// Archives over several connections, each next one fetched ahead while the one before is extracted
// and recorded: at every moment one archive at most lies in the install folder, as a prefix of
// itself, and each ends installed and recorded in the configured order, probed once.
TEST_F(DownloadWorkerTest, TheNextArchiveFetchedAheadIsWrittenOnlyInItsTurn)
{
    const int64_t chunk = 64 << 10;
    setDownloadConnections({4, true, chunk});
    std::vector<std::string> names = {"a.zip", "b.zip", "c.zip"};
    std::vector<std::string> archives;
    FileServer server;
    for (size_t i = 0; i < names.size(); ++i) {
        makeArchive(dir() / names[i], {{"Voxane/part" + std::to_string(i) + ".bin",
                                        makeContent(400'000, static_cast<uint32_t>(60 + i))}});
        archives.push_back(readFile(dir() / names[i]));
        server.addFile("/cdn/" + names[i], archives.back());
    }
    server.start();
    configure({server.url("/cdn/a.zip"), server.url("/cdn/b.zip"), server.url("/cdn/c.zip")});

    std::atomic<bool> done{false};
    std::string wrong;
    std::thread reader([&] {
        while (!done && wrong.empty()) {
            // Later archives looked for first: an earlier one is gone before a later one appears, so
            // two seen in this order were there at once (in the other order, one look after the
            // other could see each in its turn).
            int present = 0;
            for (size_t i = names.size(); i-- > 0;) {
                std::error_code ec;
                present += fs::exists(installDir() / archiveDownloadName(names[i]), ec) ? 1 : 0;
            }
            if (present > 1)
                wrong = "two archives in the install folder at once";
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string onDisk = readFile(installDir() / archiveDownloadName(names[i]));
                if (archives[i].compare(0, onDisk.size(), onDisk) != 0)
                    wrong = names[i] + " is not a prefix of itself at " + std::to_string(onDisk.size()) + " bytes";
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    runWorker();
    done = true;
    reader.join();

    EXPECT_EQ(wrong, "");
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_EQ(launcherState.completedFiles, names);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(readFile(installDir() / "Voxane" / ("part" + std::to_string(i) + ".bin")) ==
                    makeContent(400'000, static_cast<uint32_t>(60 + i)));
        const auto log = server.requests("/cdn/" + names[i]);
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.range == "bytes=0-1500"; }), 1)
            << names[i];
    }
}

constexpr const wchar_t* folderBusyText = L"另一個下載器正在使用安裝資料夾,等待中…\n";

// An install folder that another process delivers into is waited for, visibly and without a
// request or an event; once it is free the delivery takes it, clears what an interrupted
// extraction left there, installs, and lets go of it again.
TEST_F(DownloadWorkerTest, AnInstallFolderInUseIsWaitedForThenUsed)
{
    writeFile(installDir() / ".voxane-extract-4242-7.part", "left by a killed run");
    writeFile(installDir() / ".voxane-extract-0.part", "left by an older version");
    writeFile(installDir() / "notes.part", "the player's");
    makeArchive(dir() / "pack.zip", {{"Voxane/readme.txt", "hello"}});
    FileServer server;
    server.addFile("/pack.zip", readFile(dir() / "pack.zip"));
    server.start();
    configure({server.url("/pack.zip")});
    InstallLock other;
    ASSERT_EQ(other.tryHold(installDir().string()), InstallLock::Hold::Held);

    std::atomic<bool> ended{false};
    worker = std::thread([&ended] {
        downloadWorker();
        ended = true;
    });
    ASSERT_TRUE(waitUntil([] { return detail() == folderBusyText; })) << wideToUtf8(detail());
    EXPECT_EQ(status(), L"");
    // Still waiting a few questions later: nothing requested, nothing removed.
    ASSERT_TRUE(waitUntil([&] { return host.folderWaitQuestions().size() >= 3; }));
    EXPECT_EQ(host.folderWaitQuestions().front(), installDir().wstring());
    EXPECT_FALSE(ended);
    EXPECT_EQ(detail(), folderBusyText);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(publisher->events().empty());
    EXPECT_TRUE(fs::exists(installDir() / ".voxane-extract-4242-7.part"));

    other.release();
    ASSERT_TRUE(waitUntil([&] { return ended.load(); }, 60s));
    worker.join();
    EXPECT_EQ(detail(), L"全部處理完畢\n");
    EXPECT_EQ(readFile(installDir() / "Voxane" / "readme.txt"), "hello");
    EXPECT_FALSE(fs::exists(installDir() / ".voxane-extract-4242-7.part"));
    EXPECT_FALSE(fs::exists(installDir() / ".voxane-extract-0.part"));
    EXPECT_EQ(readFile(installDir() / "notes.part"), "the player's");
    EXPECT_FALSE(fs::exists(installDir() / InstallLock::fileName)) << "let go of at the end";
}

// Both deliveries wait for the folder; a stop ends the wait at once, and so does a host that gives
// up. Neither delivers anything.
TEST_F(DownloadWorkerTest, AStopOrTheHostEndsTheWaitForTheFolder)
{
    FileServer server;
    server.addFile("/pack.zip", "never asked for");
    server.start();
    InstallLock other;
    ASSERT_EQ(other.tryHold(installDir().string()), InstallLock::Hold::Held);
    for (const int32_t mode : {Cdn, Cdn2, Bt}) {
        for (const bool hostGivesUp : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (hostGivesUp ? ", the host gives up" : ", a stop"));
            prepareRun();
            launcherState.downloadMode = mode;
            configure({server.url("/pack.zip")});
            host.folderWaitLimit = hostGivesUp ? 300ms : std::chrono::milliseconds(1h);
            std::atomic<bool> ended{false};
            worker = std::thread([&ended] {
                downloadWorker();
                ended = true;
            });
            if (hostGivesUp) {
                ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
                worker.join();
            } else {
                ASSERT_TRUE(waitUntil([] { return detail() == folderBusyText; })) << wideToUtf8(detail());
                stopWorker();
            }
            EXPECT_EQ(detail(), L"下載失敗\n");
            EXPECT_TRUE(server.requests().empty());
            EXPECT_TRUE(publisher->events().empty());
            EXPECT_FALSE(fs::exists(installDir() / archiveDownloadName("pack.zip")));
        }
    }
    EXPECT_TRUE(other.held());
}

}  // namespace
