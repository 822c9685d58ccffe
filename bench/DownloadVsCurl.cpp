// Our ranged downloader beside curl -o and aria2c -x1, on the same file served by nginx on
// 127.0.0.1, over HTTP and HTTPS, into the same folder. Each tool runs as its own process, several
// rounds in rotating order; the medians are compared.
//
// We return only when every byte is on disk, so the peers are measured at that guarantee too:
// "curl -o + fdatasync" and "aria2c + fdatasync" are the peer followed by an fdatasync of the
// file it wrote, timed together. "dd conv=fdatasync" copies the same file (from the page cache)
// into the same folder and syncs it: the machine's durable write limit, which no download can
// beat. Plain "curl -o" and "aria2c" return with their bytes still in the page cache; they are
// kept as informative rows.
//
// Prints each ratio (our throughput divided by the row's), our peak memory against the 64 MiB
// budget, and as its last line "ratio: N.NN": ours / (curl -o + fdatasync), the lower of the HTTP
// and HTTPS figures.
//
//   bench_DownloadVsCurl [--size-mib 1024] [--rounds 3] [--work DIR] [--run-timeout 120] [--deadline 900]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "common/Utils.h"
#include "download/RangedDownloader.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "support/Nginx.h"
#include "support/TestServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::runProcess;
using bench::RunResult;

int fetchMode(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    Deployment d;
    d.caBundle = argv[5];
    setDeploymentForTesting(d);
    launcherState.downloadStartTime = std::time(nullptr);
    const int result =
        downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime, launcherState.progressPercent,
                           nullptr, utf8ToWide(argv[2]), utf8ToWide(argv[4]), utf8ToWide(argv[3]), L"");
    return result != 0 && launcherState.progressPercent == 100 ? 0 : 1;
}

// Writes `bytes` of incompressible data unless the file already has that size.
bool makeSource(const fs::path& path, uint64_t bytes)
{
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) == bytes)
        return true;
    fs::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint64_t> block(512 * 1024);
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (uint64_t written = 0; written < bytes;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - written, block.size() * 8));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        written += n;
    }
    ::close(fd);
    return true;
}

// Same size, and the same bytes at a few places.
bool sameFile(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    const auto size = fs::file_size(a, ec);
    if (ec || fs::file_size(b, ec) != size || ec)
        return false;
    const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> ba(65536), bb(65536);
    for (int i = 0; same && i <= 16; ++i) {
        const off_t at = static_cast<off_t>((size - std::min<uint64_t>(size, ba.size())) / 16 * i);
        const ssize_t ra = ::pread(fa, ba.data(), ba.size(), at), rb = ::pread(fb, bb.data(), bb.size(), at);
        same = ra == rb && ra >= 0 && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(ra)) == 0;
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--fetch") == 0)
        return fetchMode(argc, argv);

    uint64_t sizeMiB = 1024;
    int rounds = 3;
    int runTimeout = 120;
    int deadlineSeconds = 900;
    fs::path work = fs::path(VOXANE_BINARY_DIR) / "bench-download";
    const auto take = [&](const std::string& option, const char* value) {
        if (option == "--size-mib")
            sizeMiB = std::strtoull(value, nullptr, 10);
        else if (option == "--rounds")
            rounds = std::atoi(value);
        else if (option == "--work")
            work = value;
        else if (option == "--run-timeout")
            runTimeout = std::atoi(value);
        else if (option == "--deadline")
            deadlineSeconds = std::atoi(value);
        else
            return false;
        return true;
    };
    if (!bench::readOptions(argc, argv, {}, take))
        return 2;
    // Only 127.0.0.1 is ever addressed; no proxy may stand in between.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);

    const uint64_t bytes = sizeMiB << 20;
    const fs::path cdn = work / "cdn", out = work / "out";
    fs::create_directories(out);
    std::printf("download-vs-curl: %llu MiB from nginx on 127.0.0.1, %d rounds, medians\n",
                static_cast<unsigned long long>(sizeMiB), rounds);
    if (!makeSource(cdn / "game.bin", bytes)) {
        std::fprintf(stderr, "cannot write the source file in %s\n", cdn.c_str());
        return 1;
    }
    const auto& ca = TestCa::instance();
    const std::string self = fs::canonical("/proc/self/exe").string();
    const auto deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
    const std::string ours = "ours", curlSynced = "curl -o + fdatasync", ariaSynced = "aria2c + fdatasync",
                      ddLimit = "dd conv=fdatasync", curlCached = "curl -o", ariaCached = "aria2c";
    std::map<std::string, double> ratioToCurl;
    long ourPeakKiB = 0;
    bool failed = false;

    for (bool tls : {false, true}) {
        const std::string scheme = tls ? "https" : "http";
        Nginx nginx({cdn, work / ("nginx-" + scheme), tls, ca.certPath, ca.keyPath, ""});
        std::string error;
        if (!nginx.start(&error)) {
            std::fprintf(stderr, "nginx: %s\n", error.c_str());
            return 1;
        }
        const std::string url = nginx.url("/game.bin");
        const fs::path target = out / "game.bin";
        const std::vector<std::string> aria2 = {"aria2c",
                                                "-x1",
                                                "-s1",
                                                "--enable-dht=false",
                                                "--enable-dht6=false",
                                                "--bt-enable-lpd=false",
                                                "--enable-peer-exchange=false",
                                                "--allow-overwrite=true",
                                                "--auto-file-renaming=false",
                                                "--file-allocation=none",
                                                "--console-log-level=warn",
                                                "--summary-interval=0",
                                                "--download-result=hide",
                                                "--ca-certificate=" + ca.caPath,
                                                "-d",
                                                out.string(),
                                                "-o",
                                                "game.bin",
                                                url};
        const std::vector<std::string> curl = {"curl",    "-sS", "--fail",        "--cacert",
                                               ca.caPath, "-o",  target.string(), url};
        struct Tool {
            std::vector<std::string> args;
            bool fdatasyncAfter = false;  // the file is synced to disk after the tool ends, in the timed span
        };
        const std::map<std::string, Tool> tools = {
            {ours, {{self, "--fetch", url, out.string(), "game.bin", ca.caPath}}},
            {curlSynced, {curl, true}},
            {ariaSynced, {aria2, true}},
            {ddLimit,
             {{"dd", "if=" + (cdn / "game.bin").string(), "of=" + target.string(), "bs=4M", "conv=fdatasync",
               "status=none"}}},
            {curlCached, {curl}},
            {ariaCached, {aria2}},
        };
        std::vector<std::string> order = {ours, curlSynced, ariaSynced, ddLimit, curlCached, ariaCached};
        std::map<std::string, std::vector<double>> speeds;
        for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
            for (const auto& name : order) {
                std::error_code ignored;
                fs::remove(target, ignored);
                fs::remove(out / "game.bin.aria2", ignored);
                // Start each run on a quiet disk: the previous run's cached writes are flushed first.
                if (const int fd = ::open(out.c_str(), O_RDONLY); fd >= 0) {
                    ::syncfs(fd);
                    ::close(fd);
                }
                const Tool& tool = tools.at(name);
                RunResult run = runProcess(tool.args, {{}, {}, runTimeout});
                if (run.ok && tool.fdatasyncAfter) {
                    const auto syncStart = Clock::now();
                    const int fd = ::open(target.c_str(), O_RDONLY);
                    run.ok = fd >= 0 && ::fdatasync(fd) == 0;
                    if (fd >= 0)
                        ::close(fd);
                    run.seconds += std::chrono::duration<double>(Clock::now() - syncStart).count();
                }
                if (!run.ok || !sameFile(cdn / "game.bin", target)) {
                    std::fprintf(stderr, "  %s over %s failed\n", name.c_str(), scheme.c_str());
                    failed = true;
                    continue;
                }
                const double mbps = static_cast<double>(bytes) / 1e6 / run.seconds;
                speeds[name].push_back(mbps);
                if (name == ours)
                    ourPeakKiB = std::max(ourPeakKiB, run.peakKiB);
                std::printf("  %-5s round %d %-22s %8.1f MB/s  cpu %5.2f s  peak %6.1f MiB\n", scheme.c_str(),
                            round + 1, name.c_str(), mbps, run.cpuSeconds, static_cast<double>(run.peakKiB) / 1024);
                std::fflush(stdout);
            }
            std::rotate(order.begin(), order.begin() + 1, order.end());
        }
        std::error_code ignored;
        fs::remove(target, ignored);
        std::map<std::string, double> medians;
        std::printf("%s medians:\n", scheme.c_str());
        for (const auto& name : {ours, curlSynced, ariaSynced, ddLimit, curlCached, ariaCached}) {
            medians[name] = median(speeds[name]);
            std::printf("  %-22s %8.1f MB/s\n", name.c_str(), medians[name]);
        }
        const auto ratio = [&](const std::string& peer) {
            return medians[peer] > 0 ? medians[ours] / medians[peer] : 0;
        };
        std::printf("%s: ours / (curl -o + fdatasync) = %.2f, ours / (aria2c + fdatasync) = %.2f\n", scheme.c_str(),
                    ratio(curlSynced), ratio(ariaSynced));
        std::printf("%s: ours / dd limit = %.2f (the machine's durable write speed)\n", scheme.c_str(), ratio(ddLimit));
        std::printf("%s: ours / curl -o = %.2f, ours / aria2c = %.2f (their bytes only in the page cache)\n",
                    scheme.c_str(), ratio(curlCached), ratio(ariaCached));
        ratioToCurl[scheme] = ratio(curlSynced);
    }
    std::printf("our peak memory: %.1f MiB (limit 64 MiB): %s\n", static_cast<double>(ourPeakKiB) / 1024,
                ourPeakKiB < 64 * 1024 ? "within" : "EXCEEDED");
    std::printf("ratio: %.2f\n", std::min(ratioToCurl["http"], ratioToCurl["https"]));
    return failed ? 1 : 0;
}
