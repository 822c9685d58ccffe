// A whole install, as a player waits for it: download plus extraction of a game in several zip
// archives, served by nginx on 127.0.0.1 with a rate limit per connection (a fast home link; on an
// unlimited loopback a "download" is a local copy no player has). Three contenders in one run,
// several rounds in rotating order, medians compared:
//
//   ours                       the console program against a loopback publisher API whose
//                              configuration lists the archives on that nginx
//   curl -o + bsdtar -xf       per archive: download it, extract it, remove it; then a sync
//   curl | bsdtar -xf -        per archive: extract while the bytes arrive; then a sync
//
// Each peer's time includes a syncfs of its folder, as ours returns only with everything on disk.
// Ours has a fixed start (the pause the program makes before its work, and the API request): it
// is measured in the same round as a second run in the complete install, which has nothing left
// to do, printed, and subtracted from our time. The last line is "ratio: N.NN" = the streaming
// peer's time / ours (with --aria2, the aria2c peer's): above 1 means we install faster.
//
// --also-connections N adds our program with --connections N as a contender of its own (its fixed
// start measured the same way), so that two connection counts compare in one run.
//
// --also-program PATH adds another build of our program (say, of the commit a change starts from)
// as a contender of its own, its fixed start measured the same way: a change against what it
// changes, side by side in one run.
//
// --aria2 adds a fourth contender, aria2c -x4 -s4 + bsdtar -xf per archive (four connections per
// archive, as a download manager fetches), and the line alone: the archives fetched by one curl
// each, all at once, into /dev/null (bench/install-on-capped-link runs it so on a shaped loopback).
//
// The archives (made-up game content: stored media, deflated text and tables, in between) are made
// once with zip and kept in the work folder, named by size and count.
//
//   bench_InstallVsPeers [--size-mib 1024] [--archives 4] [--rounds 3] [--rate 100m] [--https]
//                        [--aria2] [--connections N] [--also-connections N] [--also-program PATH]
//                        [--ours-only] [--work DIR]
//                        [--run-timeout 300]
//                        [--deadline 1200]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "SampleContent.h"
#include "support/FakePublisher.h"
#include "support/Nginx.h"
#include "support/TestServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::loadAverage;
using bench::median;
using bench::runProcess;
using bench::RunResult;
using bench::syncFolder;
using bench::tail;
using bench::Tree;
using bench::treeOf;

// The game: `archives` zip archives VoxaneData<n>.zip holding together about sizeMiB MiB of files
// under Voxane/Data/Pack<n>. Made once; the manifest (files, bytes of the files, bytes of the
// archives) says it is complete.
struct Content {
    Tree installed;
    uint64_t archiveBytes = 0;
    std::vector<std::string> names;
};

bool makeContent(const fs::path& folder, uint64_t sizeMiB, int archives, int timeoutSeconds, Content& content)
{
    for (int n = 1; n <= archives; ++n)
        content.names.push_back("VoxaneData" + std::to_string(n) + ".zip");
    const fs::path manifest = folder / "manifest";
    if (std::ifstream in(manifest); in >> content.installed.files >> content.installed.bytes >> content.archiveBytes)
        return true;

    std::printf("making %d archives of %llu MiB of files in %s (once)\n", archives,
                static_cast<unsigned long long>(sizeMiB), folder.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    const uint64_t total = sizeMiB << 20;
    SampleRandom random{0x5EED0000ull + sizeMiB * 131 + static_cast<uint64_t>(archives)};
    int index = 0;
    for (int n = 1; n <= archives; ++n) {
        const fs::path tree = folder / "tree";
        fs::remove_all(tree, ec);
        const fs::path pack = tree / "Voxane" / "Data" / ("Pack" + std::to_string(n));
        const uint64_t budget = total / static_cast<uint64_t>(archives);
        // As in the extraction benchmark: by count 70 % small files, 25 % medium, 5 % large.
        for (uint64_t used = 0; used < budget; ++index) {
            const int pick = index % 20;
            uint64_t size = pick == 0   ? random.between(3 << 20, 6 << 20)
                            : pick <= 5 ? random.between(128 << 10, 2 << 20)
                                        : random.between(1 << 10, 64 << 10);
            size = std::min(size, budget - used);
            const fs::path dir = pack / ("group" + std::to_string(index % 16));
            fs::create_directories(dir);
            std::ofstream(dir / ("file" + std::to_string(index) + ".dat"), std::ios::binary)
                << sampleBytes(random, static_cast<size_t>(size), bench::kindOf(index));
            used += size;
            ++content.installed.files;
            content.installed.bytes += size;
        }
        const fs::path archive = folder / content.names[static_cast<size_t>(n - 1)];
        const fs::path part = archive.string() + ".part";
        const RunResult zip =
            runProcess({"zip", "-r", "-q", "-X", part.string(), "Voxane"}, {tree, folder / "zip.log", timeoutSeconds});
        if (!zip.ok) {
            std::fprintf(stderr, "zip failed: %s\n", tail(folder / "zip.log", 400).c_str());
            return false;
        }
        fs::rename(part, archive);
        content.archiveBytes += fs::file_size(archive);
    }
    fs::remove_all(folder / "tree", ec);
    std::ofstream(manifest) << content.installed.files << ' ' << content.installed.bytes << ' ' << content.archiveBytes
                            << '\n';
    return true;
}

// nginx's size syntax: "100m", "512k", "1g" or bytes. Bytes per second.
double rateBytes(const std::string& text)
{
    const double number = std::strtod(text.c_str(), nullptr);
    const char unit = text.empty() ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(text.back())));
    const double scale = unit == 'k' ? 1024.0 : unit == 'm' ? 1024.0 * 1024 : unit == 'g' ? 1024.0 * 1024 * 1024 : 1;
    return number * scale;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t sizeMiB = 1024;
    int archives = 4;
    int rounds = 3;
    std::string rate = "100m";
    bool tls = false;
    bool aria2 = false;
    std::string connections;      // ours: --connections, when given
    std::string alsoConnections;  // a second contender of ours with --connections this
    std::string alsoProgram;      // another build of ours as a contender
    bool oursOnly = false;
    int runTimeout = 300;
    int deadlineSeconds = 1200;
    fs::path work = fs::path(VOXANE_BINARY_DIR) / "bench-install";
    const auto take = [&](const std::string& option, const char* value) {
        if (option == "--size-mib")
            sizeMiB = std::max<uint64_t>(1, std::strtoull(value, nullptr, 10));
        else if (option == "--archives")
            archives = std::clamp(std::atoi(value), 1, 64);
        else if (option == "--rounds")
            rounds = std::max(1, std::atoi(value));
        else if (option == "--rate")
            rate = value;
        else if (option == "--work")
            work = value;
        else if (option == "--run-timeout")
            runTimeout = std::max(1, std::atoi(value));
        else if (option == "--connections")
            connections = value;
        else if (option == "--also-connections")
            alsoConnections = value;
        else if (option == "--also-program")
            alsoProgram = fs::absolute(value).string();
        else if (option == "--deadline")
            deadlineSeconds = std::max(1, std::atoi(value));
        else
            return false;
        return true;
    };
    if (!bench::readOptions(argc, argv, {{"--https", &tls}, {"--aria2", &aria2}, {"--ours-only", &oursOnly}}, take))
        return 2;
    // Only 127.0.0.1 is ever addressed; no proxy may stand in between.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    const auto& ca = TestCa::instance();
    ::setenv("CURL_CA_BUNDLE", ca.caPath.c_str(), 1);  // the curl tool's trust for the loopback nginx

    work = fs::absolute(work);
    const fs::path contentDir = work / ("content-" + std::to_string(sizeMiB) + "m-" + std::to_string(archives));
    Content content;
    if (!makeContent(contentDir, sizeMiB, archives, runTimeout * 4, content))
        return 1;

    Nginx nginx({contentDir, work / "nginx", tls, ca.certPath, ca.keyPath, rate == "0" ? "" : rate});
    std::string error;
    if (!nginx.start(&error)) {
        std::fprintf(stderr, "nginx: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> urls;
    std::string config = R"({"mode":"cdn","url":[)";
    for (const auto& name : content.names) {
        urls.push_back(nginx.url("/" + name));
        config += (urls.size() > 1 ? ",\"" : "\"") + urls.back() + "\"";
    }
    FakePublisher publisher;
    publisher.setConfig(config + "]}");
    const fs::path deploymentFile = work / "deployment.json";
    std::ofstream(deploymentFile) << publisher.deploymentFile();
    ::setenv("VOXANE_DEPLOYMENT", deploymentFile.c_str(), 1);

    const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "VoxaneDownloader";
    const fs::path runDir = work / "run", ourGame = runDir / "game", peerDir = work / "peer";
    const std::string oursAlso = "ours --connections " + alsoConnections;
    const std::string oursOther = "ours, the other build";
    const std::string ours = "ours", sequential = "curl -o + bsdtar -xf", streaming = "curl | bsdtar -xf -",
                      manager = "aria2c -x4 -s4 + bsdtar -xf", line = "the line alone";
    // The peers: $1 is the folder, the URLs follow. set -o pipefail makes a failed curl fail the run.
    const std::map<std::string, std::string> peerScripts = {
        {sequential, "set -euo pipefail; d=$1; shift; for u in \"$@\"; do f=\"$d/${u##*/}\"; "
                     "curl -sS --fail -o \"$f\" \"$u\"; bsdtar -xf \"$f\" -C \"$d\"; rm -f \"$f\"; done"},
        {streaming, "set -euo pipefail; d=$1; shift; for u in \"$@\"; do "
                    "curl -sS --fail \"$u\" | bsdtar -xf - -C \"$d\"; done"},
        {manager, "set -euo pipefail; d=$1; shift; for u in \"$@\"; do f=\"${u##*/}\"; "
                  "aria2c -q -x4 -s4 -k1M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false "
                  "--ca-certificate=\"$CURL_CA_BUNDLE\" -d \"$d\" -o \"$f\" \"$u\"; "
                  "bsdtar -xf \"$d/$f\" -C \"$d\"; rm -f \"$d/$f\"; done"},
        // Every archive at once, one connection each, nothing kept: what the line carries.
        {line, "set -uo pipefail; shift; pids=(); for u in \"$@\"; do curl -sS --fail -o /dev/null \"$u\" & "
               "pids+=($!); done; s=0; for p in \"${pids[@]}\"; do wait $p || s=1; done; exit $s"},
    };

    const double linkFloor = rate == "0" ? 0 : static_cast<double>(content.archiveBytes) / rateBytes(rate);
    std::printf("install-vs-peers: %zu archives, %.1f MB to download, %llu files of %.1f MB to install, from nginx "
                "on 127.0.0.1 over %s, limit_rate %s per connection; %d rounds, medians\n",
                content.names.size(), static_cast<double>(content.archiveBytes) / 1e6,
                static_cast<unsigned long long>(content.installed.files),
                static_cast<double>(content.installed.bytes) / 1e6, tls ? "HTTPS" : "HTTP",
                rate == "0" ? "none" : rate.c_str(), rounds);
    if (linkFloor > 0)
        std::printf("the link alone needs %.2f s for the archives\n", linkFloor);
    const std::string loadBefore = loadAverage();
    std::fflush(stdout);

    const auto deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
    std::map<std::string, std::vector<double>> times;
    std::vector<double> starts;
    long ourPeakKiB = 0;
    bool failed = false;
    std::vector<std::string> order = {ours, sequential, streaming};
    if (aria2) {
        order.push_back(manager);
        order.push_back(line);
    }
    if (oursOnly)
        order = {ours};
    if (!alsoConnections.empty())
        order.insert(order.begin() + 1, oursAlso);
    if (!alsoProgram.empty())
        order.insert(order.begin() + 1, oursOther);
    for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
        for (const auto& name : order) {
            std::error_code ignored;
            fs::remove_all(runDir, ignored);
            fs::remove_all(peerDir, ignored);
            const bool ourProgram = name == ours || name == oursAlso || name == oursOther;
            fs::create_directories(ourProgram ? runDir : peerDir);
            // Start each run on a quiet disk: the previous run's writes are flushed first.
            syncFolder(work);
            if (ourProgram) {
                std::vector<std::string> args = {name == oursOther ? alsoProgram : program.string(), "--console",
                                                 "--install-dir", "game"};
                const std::string& count = name == oursAlso ? alsoConnections : connections;
                if (!count.empty())
                    args.insert(args.end(), {"--connections", count});
                const RunResult run = runProcess(args, {runDir, work / "ours.log", runTimeout});
                const Tree tree = treeOf(ourGame);
                if (!run.ok || !(tree == content.installed)) {
                    std::fprintf(stderr, "  %s failed (%llu files, %llu bytes):\n%s\n", name.c_str(),
                                 static_cast<unsigned long long>(tree.files),
                                 static_cast<unsigned long long>(tree.bytes), tail(work / "ours.log", 800).c_str());
                    failed = true;
                    continue;
                }
                // The same program in the complete install: nothing left but its fixed start.
                const RunResult start = runProcess(args, {runDir, work / "ours-start.log", runTimeout});
                if (!start.ok || !(treeOf(ourGame) == content.installed)) {
                    std::fprintf(stderr, "  ours in the complete install failed:\n%s\n",
                                 tail(work / "ours-start.log", 800).c_str());
                    failed = true;
                    continue;
                }
                times[name].push_back(run.seconds - start.seconds);
                starts.push_back(start.seconds);
                ourPeakKiB = std::max({ourPeakKiB, run.peakKiB, start.peakKiB});
                std::printf("  round %d %-30s %7.2f s  (%.2f s less its start %.2f s)  cpu %6.2f s  peak %6.1f MiB\n",
                            round + 1, name.c_str(), run.seconds - start.seconds, run.seconds, start.seconds,
                            run.cpuSeconds, static_cast<double>(run.peakKiB) / 1024);
            } else {
                std::vector<std::string> args = {"bash", "-c", peerScripts.at(name), "bash", peerDir.string()};
                args.insert(args.end(), urls.begin(), urls.end());
                RunResult run = runProcess(args, {peerDir, work / "peer.log", runTimeout});
                const auto syncStart = Clock::now();
                run.ok = run.ok && syncFolder(peerDir);
                run.seconds += std::chrono::duration<double>(Clock::now() - syncStart).count();
                const Tree tree = name == line ? content.installed : treeOf(peerDir);
                if (!run.ok || !(tree == content.installed)) {
                    std::fprintf(stderr, "  %s failed (%llu files, %llu bytes): %s\n", name.c_str(),
                                 static_cast<unsigned long long>(tree.files),
                                 static_cast<unsigned long long>(tree.bytes), tail(work / "peer.log", 400).c_str());
                    failed = true;
                    continue;
                }
                times[name].push_back(run.seconds);
                std::printf("  round %d %-30s %7.2f s  (with its sync)                   cpu %6.2f s  peak %6.1f MiB\n",
                            round + 1, (name + " + sync").c_str(), run.seconds, run.cpuSeconds,
                            static_cast<double>(run.peakKiB) / 1024);
            }
            std::fflush(stdout);
        }
        std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    std::error_code ignored;
    fs::remove_all(runDir, ignored);
    fs::remove_all(peerDir, ignored);

    const double oursTime = median(times[ours]), sequentialTime = median(times[sequential]),
                 streamingTime = median(times[streaming]), managerTime = median(times[manager]),
                 lineTime = median(times[line]);
    std::printf("\nload average before and after: %s / %s\n", loadBefore.c_str(), loadAverage().c_str());
    std::printf("medians over %zu / %zu / %zu runs:\n", times[ours].size(), times[sequential].size(),
                times[streaming].size());
    std::printf("  our fixed start (a run with nothing to do)  %7.2f s, not counted\n", median(starts));
    std::printf("  ours, less its fixed start                  %7.2f s\n", oursTime);
    if (!alsoConnections.empty())
        std::printf("  %s, less its fixed start   %7.2f s\n", oursAlso.c_str(), median(times[oursAlso]));
    if (!alsoProgram.empty())
        std::printf("  %s (%s), less its fixed start   %7.2f s\n", oursOther.c_str(), alsoProgram.c_str(),
                    median(times[oursOther]));
    std::printf("  curl -o + bsdtar -xf per archive, + sync    %7.2f s\n", sequentialTime);
    std::printf("  curl | bsdtar -xf - per archive, + sync     %7.2f s\n", streamingTime);
    if (aria2) {
        std::printf("  aria2c -x4 -s4 + bsdtar -xf per archive, + sync %7.2f s\n", managerTime);
        std::printf("  the line alone (one curl per archive at once) %7.2f s\n", lineTime);
    }
    if (linkFloor > 0)
        std::printf("  the link alone                              %7.2f s\n", linkFloor);
    if (oursTime > 0) {
        std::printf("(curl -o + bsdtar -xf) / ours = %.2f\n", sequentialTime / oursTime);
        std::printf("(curl | bsdtar -xf -) / ours = %.2f\n", streamingTime / oursTime);
        if (aria2) {
            std::printf("(aria2c -x4 -s4 + bsdtar -xf) / ours = %.2f\n", managerTime / oursTime);
            std::printf("the line alone / ours = %.2f\n", lineTime / oursTime);
        } else if (linkFloor > 0) {
            std::printf("the link alone / ours = %.2f\n", linkFloor / oursTime);
        }
    }
    std::printf("our peak memory: %.1f MiB (limit 64 MiB): %s\n", static_cast<double>(ourPeakKiB) / 1024,
                ourPeakKiB < 64 * 1024 ? "within" : "EXCEEDED");
    const double peerTime = aria2 ? managerTime : streamingTime;
    std::printf("ratio: %.2f\n", oursTime > 0 ? peerTime / oursTime : 0);
    return failed || oursTime <= 0 || (!oursOnly && peerTime <= 0) ? 1 : 0;
}
