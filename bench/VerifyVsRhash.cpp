// Verification speed of an installed game beside the CRC-32 of the same files by rhash and a plain
// read of them (the read limit). Driven by bench/verify-vs-rhash.
//
//   bench_VerifyVsRhash make <folder> <MiB>                  writes the sample tree (2,000 files, MiB in all)
//   bench_VerifyVsRhash run <archive> <game folder> <rounds> measures and prints the ratios
//
// "ours" is runVerify of an install of <archive> in <game folder>: the archive's directory is read
// from nginx on 127.0.0.1 by range requests, then every installed file is read and its CRC-32
// compared. rhash computes the same CRC-32 (rhash --crc32 -r), cat reads the files into /dev/null.
// Dropping the page cache needs privileges a CI runner does not have, so every run finds the files
// in the cache (the first read warms it) and the runs alternate, round by round. Ends with the two
// ratios and, last, "ratio: N.NN": our throughput divided by rhash's (above 1: we verify faster).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SampleContent.h"
#include "common/Utils.h"
#include "download/Verification.h"
#include "launch/LauncherState.h"
#include "support/Nginx.h"

namespace fs = std::filesystem;

namespace {

using bench::loadAverage;
using bench::makeTree;
using bench::median;

// Seconds a shell command takes; negative when it fails.
double timeCommand(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

int measure(const fs::path& archive, const fs::path& game, int rounds)
{
    const std::string loadBefore = loadAverage();
    Nginx cdn({archive.parent_path(), archive.parent_path() / "verify-nginx", false, "", "", ""});
    std::string error;
    if (!cdn.start(&error)) {
        std::printf("nginx: %s\n", error.c_str());
        return 1;
    }
    LauncherState& s = launcherState;
    s.downloadMode = Cdn;
    s.urls = {cdn.url("/" + archive.filename().string())};
    s.urlCount = 1;
    s.urlsPresent = true;
    s.installDir = utf8ToWide(fs::absolute(game).string());
    s.completedFiles = {archive.filename().string()};

    uint64_t bytes = 0;
    int files = 0;
    for (const auto& item : fs::recursive_directory_iterator(game)) {
        if (item.is_regular_file()) {
            bytes += item.file_size();
            ++files;
        }
    }
    const std::string rhash = "rhash --crc32 -r " + quoted(game) + " > /dev/null";
    const std::string cat = "find " + quoted(game) + " -type f -print0 | xargs -0 cat > /dev/null";
    timeCommand(cat);  // warms the cache for every run that follows

    const char* labels[] = {"ours (runVerify)", "rhash --crc32", "cat > /dev/null"};
    std::vector<double> speeds[3];
    for (int round = 0; round < rounds; ++round) {
        for (int c = 0; c < 3; ++c) {
            double seconds = -1;
            if (c == 0) {
                VerifyReport report;
                const auto start = std::chrono::steady_clock::now();
                const bool sound = runVerify(false, report);
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (!sound || report.filesChecked != files) {
                    std::printf("ours: %lld files checked of %d, %zu damaged, %zu problems%s%s\n",
                                static_cast<long long>(report.filesChecked), files, report.damaged.size(),
                                report.problems.size(), report.problems.empty() ? "" : ": ",
                                report.problems.empty() ? "" : report.problems.front().c_str());
                    return 1;
                }
            } else {
                seconds = timeCommand(c == 1 ? rhash : cat);
                if (seconds < 0) {
                    std::printf("%s failed\n", labels[c]);
                    return 1;
                }
            }
            speeds[c].push_back(static_cast<double>(bytes) / 1e6 / seconds);
            std::printf("round %d  %-20s %8.1f MB/s\n", round + 1, labels[c], speeds[c].back());
            std::fflush(stdout);
        }
    }
    std::printf("\nload average before and after: %s / %s\n", loadBefore.c_str(), loadAverage().c_str());
    std::printf("game %s: %d files, %.0f MB, %d rounds (medians), every run with a warm page cache\n",
                game.filename().c_str(), files, static_cast<double>(bytes) / 1e6, rounds);
    double medians[3];
    for (int c = 0; c < 3; ++c) {
        medians[c] = median(speeds[c]);
        std::printf("%-20s %8.1f MB/s\n", labels[c], medians[c]);
    }
    std::printf("\nours / cat (read limit) %.2f\n", medians[0] / medians[2]);
    std::printf("ours / rhash            %.2f\n", medians[0] / medians[1]);
    // The benchmark's own process is ours alone: the tools run as children, nginx on its own.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
    std::printf("our peak memory: %.1f MiB (limit 64 MiB): %s\n", peakMiB, peakMiB < 64 ? "within" : "ABOVE");
    std::printf("ratio: %.2f\n", medians[0] / medians[1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "make")
        return makeTree(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc == 5 && std::string(argv[1]) == "run")
        return measure(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
    std::fprintf(stderr, "usage: %s make <folder> <MiB> | run <archive> <game folder> <rounds>\n", argv[0]);
    return 2;
}
