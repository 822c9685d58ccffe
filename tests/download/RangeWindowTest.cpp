// One archive over several connections: the ordered window, the connections it keeps and adds, and
// what it does when a connection falls behind or the server wants fewer.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/Utils.h"
#include "download/DownloadRequest.h"
#include "download/RangeWindow.h"
#include "download/RangedDownloader.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "support/FakeHost.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "support/ProgramProcess.h"
#include "support/Sandbox.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using Answer = FileServer::Answer;
using namespace std::chrono_literals;

class RangeWindowTest : public Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        setDownloadTimeouts({5, 10});
        setDownloadConnections({4, false});
        Deployment d;
        d.caBundle = TestCa::instance().caPath;
        setDeploymentForTesting(d);
    }
    void TearDown() override
    {
        setDownloadTimeouts({});
        setDownloadConnections({});
        setDeploymentForTesting(Deployment{});
        Sandbox::TearDown();
    }

    int fetch(const std::string& url, DownloadReport* report = nullptr)
    {
        launcherState.downloadStartTime = std::time(nullptr);
        return downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                  launcherState.progressPercent, &host, utf8ToWide(url), L"pack.zip", dir().wstring(),
                                  L"", report);
    }
    fs::path file() const { return dir() / "pack.zip"; }

    // The chunks' requests, in the order the server saw them (the probe left out).
    static std::vector<FileServer::LoggedRequest> chunkRequests(const FileServer& server)
    {
        auto log = server.requests();
        if (!log.empty())
            log.erase(log.begin());
        return log;
    }
    static size_t connectionsSeen(const std::vector<FileServer::LoggedRequest>& log)
    {
        std::set<int> ports;
        for (const auto& request : log)
            ports.insert(request.remotePort);
        return ports.size();
    }

    FakeHost host;
};

const int64_t chunk = RangeWindow::chunkBytes({4, false});

// Four chunks, two of them answered slowly (whichever the server sees asked first): chunks behind
// a slow one arrive first and wait in memory, and the file on disk is a prefix of the archive at every moment a reader
// looks. The probe's connection carries the first chunk.
TEST_F(RangeWindowTest, ChunksReachTheDiskStrictlyInOrder)
{
    const std::string content = makeContent(static_cast<size_t>(3 * chunk + chunk / 2), 7);
    FileServer server;
    server.addFile("/pack.zip", content);
    // After the probe: the first chunk asked for in small pieces with pauses, the second a little faster.
    server.script("/pack.zip", {Answer{}, Answer{.slowChunk = 256 << 10, .slowDelay = 40ms},
                                Answer{.slowChunk = 256 << 10, .slowDelay = 10ms}});
    server.start();

    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::string wrong;
    std::thread reader([&] {
        while (!done) {
            // Read in one piece: a look must take a few milliseconds, not the transfer's length
            // (a character at a time it took about 200 ms of 14 MiB under the sanitizers).
            const std::string onDisk = readFile(file());
            if (onDisk.size() > content.size() || content.compare(0, onDisk.size(), onDisk) != 0) {
                wrong = "not a prefix at " + std::to_string(onDisk.size()) + " bytes";
                return;
            }
            ++looks;
            std::this_thread::sleep_for(5ms);
        }
    });
    const int result = fetch(server.url("/pack.zip"));
    done = true;
    reader.join();

    EXPECT_EQ(wrong, "");
    // The slow chunk alone keeps the transfer going for half a second (13 pieces 40 ms apart), so
    // even a look of 100 ms on a starved machine looks several times while chunks wait in memory.
    EXPECT_GE(looks, 4);
    EXPECT_NE(result, 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(readFile(file()) == content);
    const auto log = server.requests();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].range, "bytes=0-1500");
    const auto chunks = chunkRequests(server);
    EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(),
                            [&](const auto& r) { return r.range == "bytes=0-" + std::to_string(chunk - 1); }));
    EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [&](const auto& r) {
        return r.remotePort == log[0].remotePort;
    })) << "the probe's connection carries a chunk";
    EXPECT_EQ(connectionsSeen(chunks), 4u);
}

// The next file's head start: its probe and its first chunks come while the caller is busy with the
// file before, into memory only, and the call for that file goes on from them without a probe of
// its own, and hands them on in order. A file with bytes on disk goes on from
// them, and a head start for another URL is not used: either way the call probes for itself.
TEST_F(RangeWindowTest, AHeadStartIsTakenByTheCallForItsFileOnly)
{
    const std::string content = makeContent(static_cast<size_t>(3 * chunk + chunk / 2), 9);
    FileServer server;
    server.addFile("/pack.zip", content);
    server.addFile("/other.zip", content);
    server.start();
    const std::string url = server.url("/pack.zip");
    const auto probes = [&] {
        const auto log = server.requests("/pack.zip");
        return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.range == "bytes=0-1500"; });
    };

    startHeadStart(utf8ToWide(url), L"");
    // The four chunks fit in the window: they all arrive, and nothing is written before the call.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto log = server.requests("/pack.zip");
            return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.finished; }) >= 5;
        },
        10s));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_NE(fetch(url), 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(readFile(file()) == content);
    EXPECT_EQ(probes(), 1);

    // A prefix on disk: the chunks fetched ahead from byte 0 are not used.
    fs::resize_file(file(), static_cast<uintmax_t>(chunk / 2));
    startHeadStart(utf8ToWide(url), L"");
    ASSERT_TRUE(waitFor([&] { return probes() == 2; }, 10s));
    EXPECT_NE(fetch(url), 0);
    EXPECT_TRUE(readFile(file()) == content);
    EXPECT_EQ(probes(), 3);

    // A head start for another file.
    fs::remove(file());
    startHeadStart(utf8ToWide(server.url("/other.zip")), L"");
    EXPECT_NE(fetch(url), 0);
    EXPECT_TRUE(readFile(file()) == content);
    EXPECT_EQ(probes(), 4);
    dropHeadStart();
}

// The process killed (SIGKILL) twice in the middle of a transfer over four connections, what was in
// memory lost with it: the file on disk is a prefix of the archive each time, and the next call
// resumes from it to the exact archive. The transfer to kill runs in this test program started
// again, told by the environment where to fetch to.
TEST_F(RangeWindowTest, AKillDuringAParallelTransferResumesToTheExactFile)
{
    if (const char* url = std::getenv("VOXANE_TEST_TRANSFER_URL")) {
        // The child: the transfer alone, into the parent's folder, paced so that the kill lands
        // inside it even when the parent is slow to look (the last 30 % take over a second).
        const fs::path parentDir = std::getenv("VOXANE_TEST_TRANSFER_DIR");
        fs::remove(dir());
        launcherState.downloadRateLimit = 4 << 20;
        launcherState.downloadStartTime = std::time(nullptr);
        downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime, launcherState.progressPercent,
                           &host, utf8ToWide(url), L"pack.zip", parentDir.wstring(), L"");
        std::_Exit(0);
    }
    const std::string content = makeContent(static_cast<size_t>(6 * chunk), 11);
    FileServer server;
    server.addFile("/pack.zip", content);
    server.start();
    auto onDisk = [&] {
        std::error_code ec;
        const auto size = fs::file_size(file(), ec);
        return ec ? uint64_t(0) : static_cast<uint64_t>(size);
    };
    for (const double share : {0.3, 0.7}) {
        SCOPED_TRACE(share);
        const size_t requestsBefore = server.requests().size();
        auto options = ProgramProcess::thisTestAgain();
        options.env = {{"VOXANE_TEST_TRANSFER_URL", server.url("/pack.zip")},
                       {"VOXANE_TEST_TRANSFER_DIR", dir().string()}};
        options.outputFile = dir() / "transfer.log";
        ProgramProcess transfer(options);
        const auto due = static_cast<uint64_t>(share * static_cast<double>(content.size()));
        EXPECT_TRUE(waitFor([&] { return onDisk() >= due; }, 60s, 1ms)) << transfer.output();
        transfer.signal(SIGKILL);
        ASSERT_TRUE(transfer.wait(30s));
        ASSERT_EQ(transfer.termSignal(), SIGKILL) << "the transfer ended before the kill: " << transfer.output();
        const std::string left = readFile(file());
        EXPECT_LT(left.size(), content.size());
        EXPECT_TRUE(content.compare(0, left.size(), left) == 0) << "not a prefix at " << left.size() << " bytes";
        const auto log = server.requests();
        EXPECT_GE(connectionsSeen({log.begin() + static_cast<std::ptrdiff_t>(requestsBefore) + 1, log.end()}), 2u);
    }
    EXPECT_NE(fetch(server.url("/pack.zip")), 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(readFile(file()) == content);
}

// A connection that stalls, one reset in the middle of its chunk, one that answers 503, one that
// gets the whole file for its range, a server that closes each connection after one answer: the
// archive arrives byte-identical in one call each time, the stall costing no stall time-out.
TEST_F(RangeWindowTest, ConnectionsThatFailAreReplacedOrLeaveTheWindow)
{
    const std::string content = makeContent(static_cast<size_t>(4 * chunk), 9);
    struct Case {
        const char* what;
        std::vector<Answer> script;
        bool closeEach = false;
        size_t connections = 4;  // seen by the server at least
    } cases[] = {
        {"stalled connection", {Answer{}, Answer{.slowChunk = 64 << 10, .slowDelay = 20s}}},
        {"reset mid-chunk", {Answer{}, Answer{}, Answer{.cutAfter = chunk / 2, .reset = true}}},
        {"503 on the third connection", {Answer{}, Answer{}, Answer{}, Answer{.status = 503}}},
        {"whole file for a range", {Answer{}, Answer{}, Answer{.ignoreRange = true}}, false, 2},
        {"one answer per connection", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file());
        FileServer server;
        server.addFile("/pack.zip", content);
        server.script("/pack.zip", c.script);
        if (c.closeEach)
            server.closeEachConnection();
        server.start();
        // A stall time-out far beyond the call: the stalled chunk is taken over, not waited out.
        setDownloadTimeouts({5, 30});
        const auto start = std::chrono::steady_clock::now();
        DownloadReport report;
        EXPECT_NE(fetch(server.url("/pack.zip"), &report), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(report.ending, DownloadEnding::Complete);
        EXPECT_EQ(launcherState.progressPercent, 100);
        EXPECT_TRUE(readFile(file()) == content);
        EXPECT_GE(connectionsSeen(chunkRequests(server)), c.connections);
    }
}

// Under a limit, four connections together keep to it within a tenth. What every transfer pays
// once whatever its size (the probe, four handshakes, the last sync) is no part of the limit's
// rate: the rate is taken from two transfers, the second twice the first, as the extra bytes over
// the extra time.
TEST_F(RangeWindowTest, TheLimitHoldsForAllConnectionsTogether)
{
    const int64_t limit = 12 << 20;
    launcherState.downloadRateLimit = limit;
    struct Run {
        size_t bytes;
        double seconds;
    };
    auto timedFetch = [&](size_t chunks, uint32_t seed) {
        const std::string content = makeContent(chunks * static_cast<size_t>(chunk), seed);
        FileServer server;
        server.addFile("/pack.zip", content);
        server.start();
        fs::remove(file());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(fetch(server.url("/pack.zip")), 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(readFile(file()) == content);
        // Four chunks go over four connections; a longer transfer may see more (the test server
        // ends a connection left idle for a second while the window is full).
        if (chunks == 4)
            EXPECT_EQ(connectionsSeen(chunkRequests(server)), 4u);
        else
            EXPECT_GE(connectionsSeen(chunkRequests(server)), 4u);
        const double rate = static_cast<double>(content.size()) / seconds;
        EXPECT_LT(rate, 1.1 * static_cast<double>(limit)) << chunks << " chunks in " << seconds << " s";
        return Run{content.size(), seconds};
    };
    const Run small = timedFetch(4, 3);
    const Run large = timedFetch(8, 4);
    const double rate = static_cast<double>(large.bytes - small.bytes) / (large.seconds - small.seconds);
    std::printf("four connections: %.0f bytes/s against a limit of %lld (%.1f %%)\n", rate,
                static_cast<long long>(limit), 100.0 * rate / static_cast<double>(limit));
    EXPECT_LT(rate, 1.1 * static_cast<double>(limit));
    EXPECT_GT(rate, 0.9 * static_cast<double>(limit)) << "held well below the limit";
}

// How many connections a file is fetched over: one at first, another while each one added raises
// the rate. Where one connection already has all there is (a limit shared by every connection, a
// disk slower than the line) the window ends with one, two at most; where the server caps each
// connection, connections are added.
TEST_F(RangeWindowTest, ConnectionsAreAddedOnlyWhileTheRateGrows)
{
    const std::string content = makeContent(16 << 20, 9);
    FileServer capped;  // each connection at about 3 MB/s
    capped.addFile("/pack.zip", content);
    capped.script("/pack.zip", {}, Answer{.slowChunk = 64 << 10, .slowDelay = 20ms});
    capped.start();
    FileServer whole;
    whole.addFile("/pack.zip", content);
    whole.start();
    struct Case {
        const char* name;
        const FileServer& server;
        int64_t limit;     // the player's receive limit, 0 for none
        int64_t diskRate;  // bytes per second the disk takes, 0 for as fast as they come
        int fewest, most;  // connections the window ends with
    };
    const Case cases[] = {
        {"a limit shared by every connection", whole, 12 << 20, 0, 1, 2},
        {"a disk slower than the line", whole, 0, 12 << 20, 1, 2},
        {"a server that caps each connection", capped, 0, 0, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setDownloadConnections({4, true, 256 << 10});  // also forgets the counts learned before
        launcherState.downloadRateLimit = c.limit;
        ReceivePacer pacer;
        std::string received;
        const auto start = std::chrono::steady_clock::now();
        RangeWindow window(downloadRequest(*splitDownloadUrl(utf8ToWide(c.server.url("/pack.zip"))), L""), "test",
                           static_cast<int64_t>(content.size()), pacer, launcherState.stopRequested,
                           [&](const char* data, size_t size) {
                               received.append(data, size);
                               if (c.diskRate > 0)
                                   std::this_thread::sleep_until(
                                       start + std::chrono::duration<double>(static_cast<double>(received.size()) /
                                                                             static_cast<double>(c.diskRate)));
                               return true;
                           });
        EXPECT_EQ(window.run(0), RangeWindow::Ending::Complete);
        EXPECT_TRUE(received == content);
        EXPECT_GE(window.connectionsUsed(), c.fewest);
        EXPECT_LE(window.connectionsUsed(), c.most);
    }
    launcherState.downloadRateLimit = 0;
}

// A pause ends every request (what arrived in order is on disk, the rest kept in memory) and holds
// the call; going on completes the file from where each chunk stood. A stop while paused ends the
// call at once, the file a prefix.
TEST_F(RangeWindowTest, PauseAndContinueWithFourConnections)
{
    const std::string content = makeContent(static_cast<size_t>(5 * chunk), 5);
    FileServer server;
    server.addFile("/pack.zip", content);
    server.start();
    // The pause has to meet the transfer. Progress moves with time only inside the first chunk,
    // which is handed on as it arrives: when it is complete, the three chunks that arrived beside it
    // are handed on at once and the file is at 80 %. So the pause comes within the first chunk
    // (5 %), with about two seconds of the transfer still to go at this limit.
    launcherState.downloadRateLimit = 8 << 20;
    const int pauseAt = 5;

    std::atomic<bool> returned{false};
    int result = -1;
    std::jthread download([&] {
        result = fetch(server.url("/pack.zip"));
        returned = true;
    });
    // A failed assertion leaves the test with the download held: the stop lets the thread end.
    struct StopOnLeaving {
        ~StopOnLeaving() { launcherState.stopRequested = true; }
    } stopOnLeaving;
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= pauseAt; }, 60s, 1ms));
    launcherState.paused = true;
    ASSERT_TRUE(waitFor([] { return launcherState.pauseHeld.load(); }, 10s))
        << "returned: " << returned << ", at " << launcherState.progressPercent << " %, " << server.requests().size()
        << " requests";
    const auto partial = fs::file_size(file());
    EXPECT_LT(partial, content.size());
    EXPECT_TRUE(readFile(file()) == content.substr(0, partial));
    const size_t requestsHeld = server.requests().size();
    // Held: no request goes out and nothing is written (a pause of time is what this shows).
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(returned);
    EXPECT_EQ(fs::file_size(file()), partial);
    EXPECT_EQ(server.requests().size(), requestsHeld);

    launcherState.paused = false;
    download.join();
    EXPECT_NE(result, 0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_FALSE(launcherState.pauseHeld);
    EXPECT_TRUE(readFile(file()) == content);

    // Paused again on a new download, then stopped: the call ends at once with a prefix on disk.
    fs::remove(file());
    launcherState.progressPercent = 0;
    returned = false;
    download = std::jthread([&] {
        result = fetch(server.url("/pack.zip"));
        returned = true;
    });
    ASSERT_TRUE(waitFor([] { return launcherState.progressPercent >= pauseAt; }, 60s, 1ms));
    launcherState.paused = true;
    ASSERT_TRUE(waitFor([] { return launcherState.pauseHeld.load(); }, 10s)) << "returned: " << returned;
    launcherState.stopRequested = true;
    EXPECT_TRUE(waitFor([&] { return returned.load(); }, 2s));
    download.join();
    EXPECT_NE(result, 0);
    const auto held = fs::file_size(file());
    EXPECT_LT(held, content.size());
    EXPECT_TRUE(readFile(file()) == content.substr(0, held));
}

}  // namespace
