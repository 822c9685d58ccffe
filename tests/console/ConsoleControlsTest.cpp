#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "console/ConsoleFixture.h"
#include "console/ConsoleOptions.h"
#include "download/DownloadWorker.h"
#include "support/Nginx.h"
#include "support/RateLimit.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

uint64_t sizeOf(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Console runs that download one demo archive from real nginx (no limit of its own).
class ConsoleControls : public ConsoleCdnFixture {
protected:
    // Generates one archive of about `size`, serves it and lists it in the configuration.
    void serveOneArchive(const std::string& size, int seed)
    {
        const auto archives = generateDemo(size, 1, seed);
        ASSERT_EQ(archives.size(), 1u);
        archiveName = archives.begin()->first;
        archiveBytes = archives.begin()->second;
        cdn = startCdn(dir() / "content");
        ASSERT_TRUE(cdn);
        configureCdn(*cdn, {archiveName});
    }

    fs::path archivePath() const { return gameDir() / archiveDownloadName(archiveName); }

    void expectInstalled(ProgramProcess& run)
    {
        EXPECT_EQ(run.exitCode(), 0) << run.output();
        std::string last = run.lastLine();
        if (!last.empty() && last.back() == '\r')
            last.pop_back();  // a terminal's line end
        EXPECT_EQ(last, "VOXANE is installed in " + gameDir().string()) << run.output();
        for (const auto& [name, content] : zipEntries(archiveBytes))
            EXPECT_TRUE(readFile(gameDir() / name) == content) << name << " differs";
    }

    std::string archiveName;
    std::string archiveBytes;
    std::unique_ptr<Nginx> cdn;
};

}  // namespace

// The RATE of --limit-rate and --upload-limit, in curl's form.
TEST(ConsoleOptionsRate, ReadsCurlsFormAndRefusesAnythingElse)
{
    const struct {
        const char* text;
        std::optional<int64_t> rate;
    } cases[] = {
        {"0", 0},
        {"1024", 1024},
        {"2097152", 2097152},
        {"500K", 500 * 1024},
        {"500k", 500 * 1024},
        {"5M", 5 << 20},
        {"5m", 5 << 20},
        {"1G", int64_t{1} << 30},
        {"3g", int64_t{3} << 30},
        {"4096B", 4096},
        {"1k", 1024},
        {"0K", 0},
        {"8388608T", std::nullopt},  // no unit beyond G
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-5M", std::nullopt},
        {"+5M", std::nullopt},
        {"1.5M", std::nullopt},
        {"5 M", std::nullopt},
        {" 5M", std::nullopt},
        {"5MB", std::nullopt},
        {"5Mi", std::nullopt},
        {"0x10K", std::nullopt},
        {"fast", std::nullopt},
        {"1023", std::nullopt},  // too slow to pace a download to
        {"1", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"9007199254740992K", std::nullopt},  // overflows once multiplied
        {"8589934591G", 8589934591LL << 30},
        {"8589934592G", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(parseRate(c.text), c.rate);
    }
}

TEST(ConsoleOptionsRate, BothOptionsInEitherFormAndWhatTheyRefuse)
{
    auto parse = [](std::vector<std::string> args, ConsoleOptions& options, std::string& error) {
        args.insert(args.begin(), "VoxaneDownloader");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        return parseConsoleOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    };
    ConsoleOptions options;
    std::string error;
    ASSERT_TRUE(parse({"--console", "--limit-rate", "2M", "--upload-limit=500K"}, options, error)) << error;
    EXPECT_EQ(options.downloadRateLimit, 2 << 20);
    EXPECT_EQ(options.uploadRateLimit, 500 << 10);
    ASSERT_TRUE(parse({"--limit-rate=0", "--upload-limit", "1G"}, options, error)) << error;
    EXPECT_EQ(options.downloadRateLimit, 0);
    EXPECT_EQ(options.uploadRateLimit, 1 << 30);
    EXPECT_EQ(options.connections, 4);
    ASSERT_TRUE(parse({"--connections", "16"}, options, error)) << error;
    EXPECT_EQ(options.connections, 16);
    ASSERT_TRUE(parse({"--connections=1"}, options, error)) << error;
    EXPECT_EQ(options.connections, 1);

    const struct {
        std::vector<std::string> args;
        std::string errorHas;
    } refused[] = {
        {{"--limit-rate"}, "--limit-rate needs a rate"},
        {{"--limit-rate="}, "--limit-rate needs a rate"},
        {{"--limit-rate", "5X"}, "not \"5X\""},
        {{"--upload-limit", "-1"}, "--upload-limit needs a rate"},
        {{"--limit-rates", "5M"}, "unknown option --limit-rates"},
        {{"--connections", "0"}, "--connections needs a number of connections from 1 to 16"},
        {{"--connections=17"}, "not \"17\""},
        {{"--connections", "4x"}, "not \"4x\""},
        {{"--connections"}, "--connections needs"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.front());
        ConsoleOptions o;
        EXPECT_FALSE(parse(c.args, o, error));
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    }
}

// The program refuses a RATE it cannot read before anything else: status 2 and a clear message.
TEST_F(ConsoleControls, RefusesAnUnreadableRateWithStatus2)
{
    for (const char* option : {"--limit-rate", "--upload-limit"}) {
        SCOPED_TRACE(option);
        fs::remove(dir() / "output.txt");
        auto run = startConsole({"--install-dir", "game", option, "5 megabytes"});
        ASSERT_TRUE(run->wait(30s));
        EXPECT_EQ(run->exitCode(), 2) << run->output();
        EXPECT_NE(run->output().find(std::string("VoxaneDownloader: ") + option +
                                     " needs a rate in bytes per second such as 500K, 5M or 1G"),
                  std::string::npos)
            << run->output();
        EXPECT_FALSE(fs::exists(runDir() / "VOXANE.ini"));
    }
}

// --limit-rate holds the download to the rate asked for: the archive grows on disk at the limit,
// measured from its first bytes to its last, within 15 %.
TEST_F(ConsoleControls, LimitRateHoldsTheDownloadToTheRate)
{
    serveOneArchive("16M", 31);
    constexpr int64_t limit = 2 << 20;
    auto run = startConsole({"--install-dir", "game", "--limit-rate", "2M"});

    std::optional<Clock::time_point> firstSeen, completeSeen;
    uint64_t firstSize = 0;
    const uint64_t total = archiveBytes.size();
    const auto deadline = Clock::now() + 120s;
    while (run->running() && Clock::now() < deadline && !completeSeen) {
        const uint64_t size = sizeOf(archivePath());
        const auto now = Clock::now();
        if (!firstSeen && size > 0) {
            firstSeen = now;
            firstSize = size;
        }
        if (size == total)
            completeSeen = now;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(run->wait(60s)) << run->output();
    expectInstalled(*run);
    ASSERT_TRUE(firstSeen && completeSeen) << "the archive was not seen growing to its end";
    const double seconds = std::chrono::duration<double>(*completeSeen - *firstSeen).count();
    EXPECT_TRUE(rateNearLimit("--limit-rate", static_cast<double>(total - firstSize), seconds, limit));
}

// Ctrl-Z pauses the download before the program stops: the requests end (nginx logs them while the
// program is stopped) and no byte arrives; `fg` (SIGCONT) goes on from the end of the partial file
// (never asking again for a byte on disk), and the install ends byte-identical.
TEST_F(ConsoleControls, CtrlZPausesAndFgContinuesFromTheBytesOnDisk)
{
    serveOneArchive("12M", 32);
    auto run = startConsole({"--install-dir", "game", "--limit-rate", "2M"}, true);
    ASSERT_TRUE(waitFor([&] { return sizeOf(archivePath()) >= (2u << 20); }, 60s)) << run->output();
    ASSERT_TRUE(run->blocks(SIGTSTP));

    run->signal(SIGTSTP);
    ASSERT_TRUE(waitFor([&] { return processState(run->pid()) == 'T'; }, 10s)) << run->output();
    // Stopped: nginx has logged the probe and the body's requests, which the pause ended.
    ASSERT_TRUE(waitFor([&] { return cdn->accessLog().size() >= 2; }, 10s));
    const uint64_t partial = sizeOf(archivePath());
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, archiveBytes.size()) << "the pause came too late";
    // Nothing arrives while the program is stopped (a pause of time is what this shows).
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(sizeOf(archivePath()), partial);
    EXPECT_EQ(processState(run->pid()), 'T');
    const size_t beforeContinuing = cdn->accessLog().size();

    run->signal(SIGCONT);
    ASSERT_TRUE(run->wait(90s)) << run->output();
    expectInstalled(*run);
    // Going on continues from the bytes on disk: one request starts exactly there and none asks for
    // a byte below them, however many connections carry the rest.
    const auto log = cdn->accessLog();
    ASSERT_GT(log.size(), beforeContinuing);
    bool fromTheBytesOnDisk = false;
    for (size_t i = beforeContinuing; i < log.size(); ++i) {
        unsigned long long first = 0;
        ASSERT_EQ(std::sscanf(log[i].c_str(), "GET %*s bytes=%llu-%*u 206", &first), 1) << log[i];
        EXPECT_GE(first, partial) << log[i];
        fromTheBytesOnDisk = fromTheBytesOnDisk || first == partial;
    }
    EXPECT_TRUE(fromTheBytesOnDisk) << ::testing::PrintToString(log) << "\nbytes on disk: " << partial;
    EXPECT_EQ(run->output().find("下載未完成"), std::string::npos) << run->output();
}

// A stop from outside (SIGSTOP cannot be caught) longer than the stall time-out: the download goes
// on when the program is continued, and the install ends without a retry's failure path.
TEST_F(ConsoleControls, AStopOfFortyFiveSecondsFromOutsideIsSurvived)
{
    serveOneArchive("12M", 33);
    ASSERT_LT(30, 45) << "the stall time-out of a download (30 s) is shorter than the stop";
    auto run = startConsole({"--install-dir", "game", "--limit-rate", "2M"});
    ASSERT_TRUE(waitFor([&] { return sizeOf(archivePath()) >= (2u << 20); }, 60s)) << run->output();

    run->signal(SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return processState(run->pid()) == 'T'; }, 10s));
    const uint64_t partial = sizeOf(archivePath());
    ASSERT_LT(partial, archiveBytes.size()) << "the stop came too late";
    // The stop itself: 45 s, longer than the stall time-out.
    std::this_thread::sleep_for(45s);
    EXPECT_EQ(sizeOf(archivePath()), partial);
    const auto continued = Clock::now();
    run->signal(SIGCONT);

    ASSERT_TRUE(run->wait(90s)) << run->output();
    expectInstalled(*run);
    const double after = std::chrono::duration<double>(Clock::now() - continued).count();
    std::printf("continued after 45 s; ended %.1f s later\n", after);
    for (const auto& line : cdn->accessLog())
        std::printf("nginx: %s\n", line.c_str());
    EXPECT_EQ(run->output().find("下載未完成"), std::string::npos) << run->output();
}
