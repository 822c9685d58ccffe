// Installs one private torrent, a game of several files, from one loopback libtorrent seeder with
// the console program (our BitTorrent delivery) and with a bare libtorrent 2.0 client with its
// default settings, rounds alternating, and prints the times, both peak resident sets and both
// peak anonymous memories and, last, "ratio: N.NN" = the bare client's time / ours (median over
// the rounds; above 1 means we are faster).
//
// Equal guarantees: ours flushes the payload to the disk before it reports the install done, so
// the bare client's run ends with a syncfs of its folder too. Ours has a fixed start (the pause
// the program makes before its work, the API request, the torrent file's load): it is measured in
// the same round as a second run in the complete install, printed, and subtracted from our time.
// Both clients speak TCP only to the seeder (it has no uTP), so that neither waits for a uTP
// attempt to time out.
//
// With --web-seed, a third contender: ours with nginx on 127.0.0.1 as the torrent's only source
// (a web seed from the configuration, no peer), for the web seed's speed.
//
//   bench_BtVsLibtorrent [--size-mib 768] [--files 4] [--rounds 3] [--web-seed] [--work DIR]
//                        [--run-timeout 300]
//
// Everything runs on 127.0.0.1 with DHT, local discovery, UPnP and NAT-PMP off, inside a private
// network namespace with only the loopback interface where the machine allows it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include "BenchSupport.h"
#include "support/FakePublisher.h"
#include "support/FileServer.h"
#include "support/Nginx.h"
#include "swarm/AnnounceTracker.h"
#include "swarm/LoopbackNetwork.h"
#include "swarm/LoopbackSeeder.h"
#include "swarm/TorrentMaking.h"

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Child role: a bare libtorrent client. Default settings but for the network rule (127.0.0.1, no
// discovery) and TCP only (the seeder has no uTP); the torrent into folder, then a syncfs.
int runBareClient(const std::string& torrentPath, const std::string& folder)
{
    lt::settings_pack pack = loopbackSessionSettings(false);
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
    lt::session session{lt::session_params(pack)};
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(torrentPath);
    params.save_path = folder;
    session.add_torrent(std::move(params));
    const auto deadline = Clock::now() + 600s;
    while (Clock::now() < deadline) {
        session.wait_for_alert(100ms);
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (lt::alert_cast<lt::torrent_finished_alert>(a))
                return bench::syncFolder(folder) ? 0 : 1;
            if (auto* error = lt::alert_cast<lt::torrent_error_alert>(a)) {
                std::fprintf(stderr, "%s\n", error->message().c_str());
                return 1;
            }
        }
    }
    return 1;
}

// The console program's deployment for a publisher: loopback, no discovery, TCP only.
void writeDeployment(const fs::path& path, const FakePublisher& publisher)
{
    std::ofstream(path) << publisher.deploymentFile({.utp = false});
}

struct Figures {
    std::vector<double> seconds;
    long peakKiB = 0, peakAnonKiB = 0;
    void add(double s, const bench::RunResult& run)
    {
        seconds.push_back(s);
        peakKiB = std::max(peakKiB, run.peakKiB);
        peakAnonKiB = std::max(peakAnonKiB, run.peakAnonKiB);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--bare") == 0)
        return runBareClient(argv[2], argv[3]);

    int64_t sizeMiB = 768;
    int fileCount = 4;
    int rounds = 3;
    bool webSeed = false;
    int runTimeout = 300;
    fs::path work;
    const auto take = [&](const std::string& option, const char* value) {
        if (option == "--size-mib")
            sizeMiB = std::max<int64_t>(4, std::atoll(value));
        else if (option == "--files")
            fileCount = std::clamp(std::atoi(value), 1, 64);
        else if (option == "--rounds")
            rounds = std::clamp(std::atoi(value), 1, 9);
        else if (option == "--work")
            work = value;
        else if (option == "--run-timeout")
            runTimeout = std::max(10, std::atoi(value));
        else
            return false;
        return true;
    };
    if (!bench::readOptions(argc, argv, {{"--web-seed", &webSeed}}, take))
        return 2;

    std::string reason;
    if (enterLoopbackOnlyNetwork(reason))
        std::printf("network: private namespace with only lo\n");
    else
        std::printf("network: no private namespace (%s); everything listens on 127.0.0.1 only\n", reason.c_str());
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);

    const bool ownWork = work.empty();
    if (ownWork) {
        std::string pattern = (fs::temp_directory_path() / "voxane-bt-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::fprintf(stderr, "cannot make a work folder\n");
            return 2;
        }
        work = pattern;
    }
    work = fs::absolute(work);
    fs::create_directories(work);

    // The game: fileCount files of about equal size under seed/game/.
    AnnounceTracker tracker, emptyTracker;
    if (!tracker.start() || !emptyTracker.start()) {
        std::fprintf(stderr, "cannot start the trackers\n");
        return 2;
    }
    const int64_t total = sizeMiB << 20;
    std::vector<GeneratedFile> files;
    for (int n = 0; n < fileCount; ++n) {
        const int64_t share = total / fileCount + (n == 0 ? total % fileCount : 0);
        files.push_back({"game/Voxane/Data/pack" + std::to_string(n + 1) + ".bin", share});
    }
    std::printf("making a private torrent of %lld MiB in %d files...\n", static_cast<long long>(sizeMiB), fileCount);
    std::fflush(stdout);
    std::string error;
    if (!writeGeneratedFiles(work / "seed", files, 21)) {
        std::fprintf(stderr, "cannot write the game under %s\n", (work / "seed").c_str());
        return 2;
    }
    const std::string torrent = makePrivateTorrent(work / "seed", "game", tracker.announceUrl(), 0, error);
    // The same game (the same info-hash) announced to a tracker that knows no peer: the web seed alone.
    const std::string lonely = makePrivateTorrent(work / "seed", "game", emptyTracker.announceUrl(), 0, error);
    if (torrent.empty() || lonely.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::ofstream(work / "game.torrent", std::ios::binary) << torrent;

    LoopbackSeeder::Options options;
    options.seedMode = false;  // hash once now, so that no client pays for the seeder's first reads
    options.allowUtp = false;
    LoopbackSeeder seeder(torrent, (work / "seed").string(), options);
    if (!seeder.waitUntilSeeding(600s, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    tracker.addPeer(seeder.port());

    FileServer torrents;
    torrents.addFile("/swarm/game.torrent", torrent);
    torrents.addFile("/alone/game.torrent", lonely);
    torrents.start();
    FakePublisher swarmPublisher, seedPublisher;
    swarmPublisher.setConfig(R"({"mode":"bt","url":[")" + torrents.url("/swarm/game.torrent") + "\"]}");
    writeDeployment(work / "swarm-deployment.json", swarmPublisher);
    std::unique_ptr<Nginx> cdn;
    if (webSeed) {
        cdn = std::make_unique<Nginx>(Nginx::Options{work / "seed", work / "nginx", false, "", "", ""});
        if (!cdn->start(&error)) {
            std::fprintf(stderr, "nginx: %s\n", error.c_str());
            return 2;
        }
        seedPublisher.setConfig(R"({"mode":"bt","url":[")" + torrents.url("/alone/game.torrent") +
                                R"("],"webSeeds":[")" + cdn->url("/") + "\"]}");
        writeDeployment(work / "seed-deployment.json", seedPublisher);
    }

    const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "VoxaneDownloader";
    const std::string ours = "ours (console)", bare = "bare libtorrent + sync", alone = "ours, nginx web seed only";
    std::vector<std::string> order = {ours, bare};
    if (webSeed)
        order.push_back(alone);
    std::map<std::string, Figures> figures;
    std::vector<double> starts;
    bool failed = false;
    const std::string loadBefore = bench::loadAverage();
    std::printf("%lld MiB in %d files, one seeder on 127.0.0.1 (TCP), %d rounds, medians\n",
                static_cast<long long>(sizeMiB), fileCount, rounds);
    std::fflush(stdout);

    auto complete = [&](const fs::path& root) {
        for (const auto& f : files) {
            if (!bench::sameContent(root / f.path, work / "seed" / f.path))
                return false;
        }
        return true;
    };
    for (int round = 0; round < rounds; ++round) {
        for (const auto& name : order) {
            const fs::path runDir = work / "run";
            std::error_code ignored;
            fs::remove_all(runDir, ignored);
            fs::create_directories(runDir);
            bench::syncFolder(work);  // each run starts on a quiet disk
            if (name == bare) {
                const bench::RunResult run =
                    bench::runProcess({"/proc/self/exe", "--bare", (work / "game.torrent").string(), runDir.string()},
                                      {runDir, work / "bare.log", runTimeout});
                if (!run.ok || !complete(runDir)) {
                    std::fprintf(stderr, "  %s failed:\n%s\n", name.c_str(),
                                 bench::tail(work / "bare.log", 800).c_str());
                    failed = true;
                    continue;
                }
                figures[name].add(run.seconds, run);
                std::printf(
                    "  round %d %-28s %7.2f s  %7.1f MB/s  peak RSS %6.1f MiB  anonymous %5.1f MiB  cpu %.2f s\n",
                    round + 1, name.c_str(), run.seconds, static_cast<double>(total) / run.seconds / 1e6,
                    static_cast<double>(run.peakKiB) / 1024, static_cast<double>(run.peakAnonKiB) / 1024,
                    run.cpuSeconds);
            } else {
                const fs::path deployment = work / (name == ours ? "swarm-deployment.json" : "seed-deployment.json");
                ::setenv("VOXANE_DEPLOYMENT", deployment.c_str(), 1);
                const std::vector<std::string> args = {program.string(), "--console", "--install-dir", "game"};
                const bench::RunResult run = bench::runProcess(args, {runDir, work / "ours.log", runTimeout});
                if (!run.ok || !complete(runDir / "game")) {
                    std::fprintf(stderr, "  %s failed:\n%s\n", name.c_str(),
                                 bench::tail(work / "ours.log", 800).c_str());
                    failed = true;
                    continue;
                }
                // The same program in the complete install: nothing left but its fixed start.
                const bench::RunResult start = bench::runProcess(args, {runDir, work / "ours-start.log", runTimeout});
                if (!start.ok) {
                    std::fprintf(stderr, "  %s in the complete install failed:\n%s\n", name.c_str(),
                                 bench::tail(work / "ours-start.log", 800).c_str());
                    failed = true;
                    continue;
                }
                const double seconds = run.seconds - start.seconds;
                figures[name].add(seconds, run);
                if (name == ours)
                    starts.push_back(start.seconds);
                std::printf("  round %d %-28s %7.2f s  %7.1f MB/s  peak RSS %6.1f MiB  anonymous %5.1f MiB  cpu %.2f s"
                            "  (%.2f s less its start %.2f s)\n",
                            round + 1, name.c_str(), seconds, static_cast<double>(total) / seconds / 1e6,
                            static_cast<double>(run.peakKiB) / 1024, static_cast<double>(run.peakAnonKiB) / 1024,
                            run.cpuSeconds, run.seconds, start.seconds);
            }
            std::fflush(stdout);
        }
        std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    std::error_code ignored;
    fs::remove_all(work / "run", ignored);
    if (ownWork)
        fs::remove_all(work, ignored);

    std::printf("\nload average before and after: %s / %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
    std::printf("our fixed start (a run with nothing to do): %.2f s, not counted\n", bench::median(starts));
    std::printf("%-28s %9s %10s %14s %16s\n", "median", "seconds", "MB/s", "peak RSS MiB", "peak anon MiB");
    for (const auto& name : {ours, bare, alone}) {
        if (!figures.count(name))
            continue;
        const Figures& f = figures[name];
        const double seconds = bench::median(f.seconds);
        std::printf("%-28s %9.2f %10.1f %14.1f %16.1f\n", name.c_str(), seconds,
                    static_cast<double>(total) / seconds / 1e6, static_cast<double>(f.peakKiB) / 1024,
                    static_cast<double>(f.peakAnonKiB) / 1024);
    }
    if (failed || !figures.count(ours) || !figures.count(bare))
        return 1;
    // Our bounds hold for every run of ours, the web seed's included.
    long ourRss = figures[ours].peakKiB, ourAnon = figures[ours].peakAnonKiB;
    if (figures.count(alone)) {
        ourRss = std::max(ourRss, figures[alone].peakKiB);
        ourAnon = std::max(ourAnon, figures[alone].peakAnonKiB);
    }
    std::printf("our peak resident set %.1f MiB (limit 256 MiB): %s; peak anonymous memory %.1f MiB (limit 48 MiB): "
                "%s\n",
                static_cast<double>(ourRss) / 1024, ourRss < 256 * 1024 ? "within" : "EXCEEDED",
                static_cast<double>(ourAnon) / 1024, ourAnon < 48 * 1024 ? "within" : "EXCEEDED");
    std::printf("ratio: %.2f\n", bench::median(figures[bare].seconds) / bench::median(figures[ours].seconds));
    return 0;
}
