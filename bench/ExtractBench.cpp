// Extraction throughput and peak memory of unzipToFolder beside bsdtar and unzip, on the same
// archive, the same disk and the same conditions. Driven by bench/extract-vs-bsdtar.
//
//   bench_ExtractBench make <folder>                    writes the sample tree (about 1 GiB, 2,000 files)
//   bench_ExtractBench run <archive> <workdir> <rounds> measures and prints the ratios
//   bench_ExtractBench once <archive> <workdir>         ours alone, once: for a profiler
//
// Ends with the processor time per byte (ours / bsdtar: below 1 means less work per byte than
// bsdtar), of the processes and of the whole machine over runs that end on disk, and, last,
// "ratio: N.NN": our median throughput divided by bsdtar's (wall clock).
//
// Each run is a child process (ours forks and calls unzipToFolder, the peers are executed), so
// wait4 gives every run its own peak resident size. Before each run the previous output is removed
// and the file system is flushed, so no run pays for another's writes. Our time includes the
// flush to disk that unzipToFolder performs before it reports success; the peers return with their
// output still in the page cache, which the "+ sync" rows account for.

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
#include "download/archive/Extraction.h"
#include "download/archive/Inflater.h"

namespace fs = std::filesystem;

namespace {

using bench::loadAverage;
using bench::makeTree;
using bench::median;

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;      // user + system, every thread of the run
    double systemSeconds = 0;   // the kernel's part of it
    double machineSeconds = 0;  // the whole machine's busy time over the run (its sync included)
    long peakKiB = 0;
    uint64_t bytes = 0;
    int files = 0;
    bool ok = false;
};

void outputSize(const fs::path& root, const fs::path& skip, Run& run)
{
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file() && item.path() != skip) {
            run.bytes += item.file_size();
            ++run.files;
        }
    }
}

enum class Tool { ours, bsdtar, unzip };

Run runOnce(Tool tool, const fs::path& archive, const fs::path& out, bool syncAfter)
{
    std::error_code ignored;
    fs::remove_all(out, ignored);
    fs::create_directories(out);
    // The archive must lie in the install folder for us: a hard link costs nothing.
    const fs::path linked = out / "bench.zip";
    if (tool == Tool::ours && ::link(archive.c_str(), linked.c_str()) != 0)
        fs::create_symlink(archive, linked);
    ::sync();

    Run run;
    const double busyBefore = bench::machineBusySeconds();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        if (tool == Tool::ours)
            ::_exit(unzipToFolder(L"bench.zip", out.wstring()) ? 0 : 1);
        if (tool == Tool::bsdtar)
            ::execlp("bsdtar", "bsdtar", "-xf", archive.c_str(), "-C", out.c_str(), nullptr);
        else
            ::execlp("unzip", "unzip", "-o", "-q", archive.c_str(), "-d", out.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (syncAfter)
        ::sync();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.machineSeconds = bench::machineBusySeconds() - busyBefore;
    run.peakKiB = usage.ru_maxrss;
    run.cpuSeconds = bench::cpuSeconds(usage);
    run.systemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outputSize(out, linked, run);
    return run;
}

int measure(const fs::path& archive, const fs::path& work, int rounds)
{
    const std::string loadBefore = loadAverage();
    // Read the archive once so that every run finds it in the page cache.
    {
        std::ifstream in(archive, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        }
    }
    const struct {
        const char* label;
        Tool tool;
        bool syncAfter;
    } contenders[] = {
        {"ours (unzipToFolder, on disk)", Tool::ours, false},
        {"bsdtar -xf", Tool::bsdtar, false},
        {"bsdtar -xf + sync", Tool::bsdtar, true},
        {"unzip -o -q", Tool::unzip, false},
    };
    constexpr size_t count = std::size(contenders);
    std::vector<double> speeds[count];
    std::vector<double> cpuSeconds[count];
    std::vector<double> machineSeconds[count];
    long peaks[count] = {};
    uint64_t expectedBytes = 0;
    int expectedFiles = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t c = 0; c < count; ++c) {
            const Run run = runOnce(contenders[c].tool, archive, work / "out", contenders[c].syncAfter);
            if (!run.ok) {
                std::printf("%s failed\n", contenders[c].label);
                return 1;
            }
            if (expectedFiles == 0) {
                expectedBytes = run.bytes;
                expectedFiles = run.files;
            } else if (run.bytes != expectedBytes || run.files != expectedFiles) {
                std::printf("%s wrote %d files, %llu bytes; expected %d, %llu\n", contenders[c].label, run.files,
                            static_cast<unsigned long long>(run.bytes), expectedFiles,
                            static_cast<unsigned long long>(expectedBytes));
                return 1;
            }
            speeds[c].push_back(static_cast<double>(run.bytes) / 1e6 / run.seconds);
            cpuSeconds[c].push_back(run.cpuSeconds);
            machineSeconds[c].push_back(run.machineSeconds);
            peaks[c] = std::max(peaks[c], run.peakKiB);
            std::printf(
                "round %d  %-30s %7.1f MB/s  %5.2f s processor (%.2f s system), machine %5.2f s  %6.1f MiB peak\n",
                round + 1, contenders[c].label, speeds[c].back(), run.cpuSeconds, run.systemSeconds, run.machineSeconds,
                run.peakKiB / 1024.0);
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    fs::remove_all(work / "out", ignored);

    std::printf("\nload average before and after: %s / %s", loadBefore.c_str(), loadAverage().c_str());
    std::printf("\narchive %s: %d files, %.0f MB of output, %d rounds (medians); we inflate with %s\n",
                archive.filename().c_str(), expectedFiles, expectedBytes / 1e6, rounds, inflaterLibrary());
    double medians[count];
    for (size_t c = 0; c < count; ++c) {
        medians[c] = median(speeds[c]);
        std::printf("%-30s %7.1f MB/s  %5.2f s processor, machine %5.2f s  peak memory %6.1f MiB\n",
                    contenders[c].label, medians[c], median(cpuSeconds[c]), median(machineSeconds[c]),
                    peaks[c] / 1024.0);
    }
    std::printf("\nours / bsdtar          %.2f\n", medians[0] / medians[1]);
    std::printf("ours / (bsdtar + sync) %.2f\n", medians[0] / medians[2]);
    std::printf("ours / unzip           %.2f\n", medians[0] / medians[3]);
    // Every run writes the same bytes, so processor time per byte compares like the medians do;
    // below 1 means we spend less processor time on each byte than bsdtar.
    const double bytes = static_cast<double>(expectedBytes);
    const double oursPerByte = median(cpuSeconds[0]) / bytes, bsdtarPerByte = median(cpuSeconds[1]) / bytes;
    std::printf("processor time per byte: ours %.2f ns, bsdtar %.2f ns\n", oursPerByte * 1e9, bsdtarPerByte * 1e9);
    // The process's own time leaves out what the kernel does for it elsewhere: above all the
    // writeback, which for us runs during the extraction (its completions partly land on our
    // threads) and for bsdtar only after it has exited. The machine's busy time over a run that
    // ends on disk counts all of it, for both alike.
    const double machineRatio = median(machineSeconds[0]) / median(machineSeconds[2]);
    std::printf("machine's processor time per byte, both on disk: ours %.2f ns, bsdtar + sync %.2f ns: %.2f\n",
                median(machineSeconds[0]) / bytes * 1e9, median(machineSeconds[2]) / bytes * 1e9, machineRatio);
    std::printf("ours peak memory %.1f MiB (limit 64 MiB): %s\n", peaks[0] / 1024.0,
                peaks[0] < 64 * 1024 ? "within" : "EXCEEDED");
    std::printf("processor time per byte, ours / bsdtar: %.2f\n", bsdtarPerByte > 0 ? oursPerByte / bsdtarPerByte : 0);
    std::printf("ratio: %.2f\n", medians[0] / medians[1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "make")
        return makeTree(argv[2], 1024);
    if (argc == 4 && std::string(argv[1]) == "once") {
        const Run run = runOnce(Tool::ours, argv[2], fs::path(argv[3]) / "out", false);
        std::printf("%s: %.2f s, %.2f s processor (%.2f s system), %.1f MiB peak\n", run.ok ? "done" : "FAILED",
                    run.seconds, run.cpuSeconds, run.systemSeconds, run.peakKiB / 1024.0);
        return run.ok ? 0 : 1;
    }
    if (argc == 5 && std::string(argv[1]) == "run")
        return measure(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
    std::fprintf(stderr, "usage: %s make <folder> | run <archive> <workdir> <rounds> | once <archive> <workdir>\n",
                 argv[0]);
    return 2;
}
