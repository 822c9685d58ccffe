// Downloads one private torrent from one loopback seeder twice over, with our BitTorrent delivery
// and with aria2c, each in a child process of its own, and prints the throughput and the peak
// memory of both and, on the last line, "ratio: N.NN" (our throughput divided by aria2c's).
//
//   bench_BtVsAria2 [--size-mib N] [--rounds N] [--keep DIR]
//
// Everything runs on 127.0.0.1 with DHT, local discovery, UPnP, NAT-PMP and peer exchange off, and
// inside a private network namespace with only the loopback interface where the machine allows it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "download/BitTorrentDelivery.h"
#include "download/archive/InstallFolder.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/Host.h"
#include "swarm/AnnounceTracker.h"
#include "swarm/LoopbackNetwork.h"
#include "swarm/LoopbackSeeder.h"
#include "swarm/TorrentMaking.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto clientTimeLimit = 300s;
const std::string payloadName = "payload.bin";
const std::string torrentName = "payload.torrent";

// The host of an unattended run: no window, nobody to answer, and no seeding after the finish.
class BenchHost : public Host {
public:
    Answer showMessage(Question, const std::wstring&, const std::wstring&, Buttons, Icon) override
    {
        return Answer::Ok;
    }
    std::wstring chooseFolder(const std::wstring&, const std::wstring&, const std::wstring&) override { return {}; }
    void postStartDownload() override {}
    void postClose() override {}
    void openFolder(const std::wstring&) override {}
    void startLoadingAnimation() override {}
    bool keepSeedingAfterFinish() override { return false; }
};

// Child role: our delivery installs the torrent that lies (already fetched) in installDir.
int runOurClient(const std::string& installDir)
{
    // The settings file and the log of the (failing) event requests land in the work folder.
    if (::chdir(fs::path(installDir).parent_path().c_str()) != 0)
        return 1;
    Deployment d;
    d.apiHost = "127.0.0.1";
    d.apiPort = 1;  // nobody listens: the two events fail at once
    d.configKeyText = std::string(32, 'k');
    d.eventToken = std::string(16, 't');
    d.bittorrent.listenInterfaces = "127.0.0.1:0";
    d.bittorrent.dht = d.bittorrent.lsd = d.bittorrent.upnp = d.bittorrent.natpmp = false;
    // aria2c speaks only TCP, and so does the seeder: without this, libtorrent's first uTP attempt
    // waits out its connect timeout (3 s) before it falls back to TCP.
    d.bittorrent.utp = false;
    setDeploymentForTesting(d);

    BenchHost host;
    launcherState.mainWindow = &host;
    launcherState.downloadMode = Bt;
    launcherState.installDir = fs::path(installDir).wstring();
    launcherState.urls = {"http://127.0.0.1:1/" + torrentName};
    launcherState.urlCount = 1;
    launcherState.completedFiles = {torrentName};
    runBitTorrentDelivery(InstallFolder(launcherState.installDir));

    std::wstring status, detail;
    copyTexts(status, detail);
    return detail == L"\n全部處理完畢\n" ? 0 : 1;
}

struct ClientRun {
    bool ok = false;
    double seconds = 0;
    long peakRssKiB = 0;
    double cpuSeconds = 0;  // user + system
    long peakAnonKiB = 0;   // sampled: memory of its own, without mapped files
    std::string problem;
};

// Runs argv as a child process within clientTimeLimit; kills it (by its id) when it overruns.
ClientRun runChild(const std::vector<std::string>& argv, const std::string& logPath)
{
    ClientRun run;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.problem = "fork failed";
        return run;
    }
    if (pid == 0) {
        FILE* log = std::freopen(logPath.c_str(), "w", stdout);
        if (log)
            ::dup2(::fileno(stdout), STDERR_FILENO);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    while ((done = ::wait4(pid, &status, WNOHANG, &usage)) == 0) {
        run.peakAnonKiB = std::max(run.peakAnonKiB, bench::anonymousKiB(pid));
        if (std::chrono::steady_clock::now() - start > clientTimeLimit) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            run.problem = "timed out";
            return run;
        }
        std::this_thread::sleep_for(5ms);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakRssKiB = usage.ru_maxrss;
    run.cpuSeconds = bench::cpuSeconds(usage);
    run.ok = done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok)
        run.problem = "failed (see " + logPath + ")";
    return run;
}

struct Contender {
    std::string name;
    std::string logName;
    std::vector<std::string> (*command)(const fs::path& work, const fs::path& target);
    std::optional<ClientRun> best;
};

std::vector<std::string> ourCommand(const fs::path&, const fs::path& target)
{
    return {"/proc/self/exe", "--client", target.string()};
}

std::vector<std::string> aria2Command(const fs::path& work, const fs::path& target)
{
    return {"aria2c",
            "--dir=" + target.string(),
            "--enable-dht=false",
            "--enable-dht6=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--disable-ipv6=true",
            "--interface=127.0.0.1",
            "--seed-time=0",
            "--file-allocation=falloc",
            "--summary-interval=0",
            "--console-log-level=warn",
            "--auto-file-renaming=false",
            (work / torrentName).string()};
}

std::string mb(double bytesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    return text;
}

std::string describe(const ClientRun& run, int64_t size)
{
    char text[160];
    std::snprintf(text, sizeof text, "%6.2f s  %s  peak RSS %ld MiB (anonymous %ld MiB)  CPU %.2f s", run.seconds,
                  mb(static_cast<double>(size) / run.seconds).c_str(), run.peakRssKiB / 1024, run.peakAnonKiB / 1024,
                  run.cpuSeconds);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0)
        return runOurClient(argv[2]);

    int64_t sizeMiB = 1024;
    int rounds = 3;
    std::string keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size-mib") == 0)
            sizeMiB = std::max<int64_t>(1, std::atoll(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::clamp(std::atoi(argv[i + 1]), 1, 5);
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = argv[i + 1];
    }

    std::string reason;
    if (enterLoopbackOnlyNetwork(reason))
        std::printf("network: private namespace with only lo\n");
    else
        std::printf("network: no private namespace (%s); everything listens on 127.0.0.1 only\n", reason.c_str());

    if (std::system("aria2c --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "aria2c is not installed (scripts/setup installs it)\n");
        return 2;
    }

    std::string pattern = keep.empty() ? (fs::temp_directory_path() / "voxane-bench-XXXXXX").string() : keep;
    if (keep.empty() && !::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "cannot make a work folder\n");
        return 2;
    }
    const fs::path work = pattern;
    fs::create_directories(work / "seed");

    AnnounceTracker tracker;
    if (!tracker.start()) {
        std::fprintf(stderr, "cannot start the tracker\n");
        return 2;
    }
    const int64_t size = sizeMiB * 1024 * 1024;
    std::printf("making a private torrent of %lld MiB...\n", static_cast<long long>(sizeMiB));
    std::fflush(stdout);
    std::string error;
    if (!writeGeneratedFiles(work / "seed", {{payloadName, size}}, 1)) {
        std::fprintf(stderr, "cannot write the payload\n");
        return 2;
    }
    const std::string torrent = makePrivateTorrent(work / "seed", payloadName, tracker.announceUrl(), 4 << 20, error);
    if (torrent.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::ofstream(work / torrentName, std::ios::binary) << torrent;

    LoopbackSeeder::Options options;
    options.seedMode = false;  // hash once now, so that no client pays for the seeder's first reads
    options.allowUtp = false;  // a TCP transfer on both sides, as aria2c has no uTP
    LoopbackSeeder seeder(torrent, (work / "seed").string(), options);
    if (!seeder.waitUntilSeeding(120s, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    tracker.addPeer(seeder.port());

    std::vector<Contender> contenders = {{"ours (BitTorrent delivery)", "ours", ourCommand, {}},
                                         {"aria2c", "aria2c", aria2Command, {}}};
    long ourPeakRssKiB = 0, ourPeakAnonKiB = 0;  // over all our runs
    // Alternating order over the rounds (AB, BA, AB), so that neither side always runs on a warmer machine.
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            Contender& c = contenders[static_cast<size_t>(round % 2 == 0 ? k : 1 - k)];
            const fs::path target = work / "download";
            fs::remove_all(target);
            fs::create_directories(target);
            std::ofstream(target / torrentName, std::ios::binary) << torrent;
            ::sync();
            ClientRun run = runChild(c.command(work, target), (work / (c.logName + ".log")).string());
            if (run.ok && !bench::sameContent(target / payloadName, work / "seed" / payloadName)) {
                run.ok = false;
                run.problem = "downloaded content differs";
            }
            std::printf("  round %d %-28s %s\n", round + 1, c.name.c_str(),
                        run.ok ? describe(run, size).c_str() : run.problem.c_str());
            std::fflush(stdout);
            if (run.ok && (!c.best || run.seconds < c.best->seconds))
                c.best = run;
            if (run.ok && &c == &contenders[0]) {
                ourPeakRssKiB = std::max(ourPeakRssKiB, run.peakRssKiB);
                ourPeakAnonKiB = std::max(ourPeakAnonKiB, run.peakAnonKiB);
            }
        }
    }
    fs::remove_all(work / "download");
    if (keep.empty())
        fs::remove_all(work);

    std::printf("best of %d, %lld MiB private torrent, one seeder on 127.0.0.1:\n", rounds,
                static_cast<long long>(sizeMiB));
    for (const auto& c : contenders) {
        if (!c.best) {
            std::printf("%-28s no successful run\n", c.name.c_str());
            continue;
        }
        std::printf("%-28s %s\n", c.name.c_str(), describe(*c.best, size).c_str());
    }
    if (!contenders[0].best || !contenders[1].best)
        return 1;
    // The budget holds for the memory of our own; the cached pages of the mapped files that
    // libtorrent writes are the kernel's to drop.
    std::printf("our peak memory over all runs: anonymous %ld MiB (limit 64 MiB): %s; RSS with mapped files %ld MiB\n",
                ourPeakAnonKiB / 1024, ourPeakAnonKiB < 64 * 1024 ? "within" : "EXCEEDED", ourPeakRssKiB / 1024);
    std::printf("ratio: %.2f\n", contenders[1].best->seconds / contenders[0].best->seconds);
    return 0;
}
