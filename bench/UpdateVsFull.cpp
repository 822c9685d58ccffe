// An update as a player waits for it: a game in zip archives, of which a new version changes about
// 3 % of the files and of the bytes (the same names and sizes, other bytes) under new archive names, served by nginx
// on 127.0.0.1 with a rate limit per connection, with manifests the configuration vouches for.
// Two contenders in one run, several rounds in turn, medians compared:
//
//   update   the console program in the folder where the first version is installed (installed
//            anew before each round, not timed): it reads the new archives' directories and
//            manifests, checks every installed file (size, CRC-32, SHA-256) and fetches the
//            changed entries alone
//   full     the console program in an empty folder: the new version downloaded whole
//
// With --before BIN, the update of another build of the program (BIN, its VoxaneDownloader) runs
// beside ours as "before", in the same rounds: a change's effect measured side by side.
//
// With --sweep, for placing the update's threshold between fetching entries alone and downloading
// an archive whole: the update runs twice, once forced to fetch the entries alone ("entries") and
// once forced to download every archive whole after its comparison ("whole"), through the
// measurement setting VOXANE_UPDATE_FETCH (download/EntryUpdate.h), beside the full download.
//
// Both end with their files on disk and checked. Each run's fixed start (the program's pause
// before its work, and the API request) is measured by a run in the complete install, which has
// nothing left to do, and subtracted. nginx's log gives the bytes each run was sent. The last line
// is "ratio: N.NN" = full time / update time.
//
//   bench_UpdateVsFull [--size-mib 512] [--archives 2] [--changed-percent 3] [--rounds 3] [--rate 100m]
//                      [--work DIR] [--run-timeout 300] [--sweep] [--before BIN]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SampleContent.h"
#include "support/FakePublisher.h"
#include "support/Nginx.h"

namespace {

namespace fs = std::filesystem;
using bench::loadAverage;
using bench::median;
using bench::runProcess;
using bench::RunResult;
using bench::tail;
using bench::Tree;
using bench::treeOf;

struct Content {
    std::vector<std::string> first, second;  // the archives of each version
    Tree installed;
    uint64_t changedFiles = 0, changedBytes = 0;
    uint64_t archiveBytes = 0;  // of the second version
};

bool zipTree(const fs::path& tree, const fs::path& archive, int timeoutSeconds)
{
    const fs::path part = archive.string() + ".part";
    const RunResult zip = runProcess({"zip", "-r", "-q", "-X", part.string(), "Voxane"},
                                     {tree, archive.parent_path() / "zip.log", timeoutSeconds});
    if (!zip.ok) {
        std::fprintf(stderr, "zip failed: %s\n", tail(archive.parent_path() / "zip.log", 400).c_str());
        return false;
    }
    fs::rename(part, archive);
    return true;
}

// Both versions, made once: per archive a tree of files (70 % small, 25 % medium, 5 % large, by
// count) zipped as VoxaneData<n>-v1.zip, then the changed share of each kind of file written anew
// with other bytes of the same size, zipped as VoxaneData<n>-v2.zip.
bool makeContent(const fs::path& folder, uint64_t sizeMiB, int archives, int changedPercent, int timeoutSeconds,
                 Content& content)
{
    for (int n = 1; n <= archives; ++n) {
        content.first.push_back("VoxaneData" + std::to_string(n) + "-v1.zip");
        content.second.push_back("VoxaneData" + std::to_string(n) + "-v2.zip");
    }
    const fs::path summary = folder / "summary";
    if (std::ifstream in(summary); in >> content.installed.files >> content.installed.bytes >> content.changedFiles >>
                                   content.changedBytes >> content.archiveBytes)
        return true;
    std::printf("making %d archives of %llu MiB of files in two versions in %s (once)\n", archives,
                static_cast<unsigned long long>(sizeMiB), folder.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    const uint64_t budget = (sizeMiB << 20) / static_cast<uint64_t>(archives);
    SampleRandom random{0x0D47E000ull + sizeMiB * 131 + static_cast<uint64_t>(archives)};
    int index = 0;
    // The changed share is taken of each kind of file alike (small, medium, large), spread over
    // the archives, so that it is that share of the files and about that share of the bytes: a
    // pick by index alone can fall on the few large files and change several times the bytes.
    double owed[3] = {0.5, 0.5, 0.5};
    for (int n = 1; n <= archives; ++n) {
        const fs::path tree = folder / "tree";
        fs::remove_all(tree, ec);
        const fs::path pack = tree / "Voxane" / "Data" / ("Pack" + std::to_string(n));
        std::vector<std::pair<fs::path, size_t>> changing;
        for (uint64_t used = 0; used < budget; ++index) {
            const int pick = index % 20;
            const int kind = pick == 0 ? 2 : pick <= 5 ? 1 : 0;
            uint64_t size = kind == 2   ? random.between(3 << 20, 6 << 20)
                            : kind == 1 ? random.between(128 << 10, 2 << 20)
                                        : random.between(1 << 10, 64 << 10);
            size = std::min(size, budget - used);
            const fs::path dir = pack / ("group" + std::to_string(index % 16));
            fs::create_directories(dir);
            const fs::path file = dir / ("file" + std::to_string(index) + ".dat");
            std::ofstream(file, std::ios::binary)
                << sampleBytes(random, static_cast<size_t>(size), bench::kindOf(index));
            owed[kind] += changedPercent / 100.0;
            if (owed[kind] >= 1.0) {
                owed[kind] -= 1.0;
                changing.emplace_back(file, static_cast<size_t>(size));
            }
            used += size;
            ++content.installed.files;
            content.installed.bytes += size;
        }
        if (!zipTree(tree, folder / content.first[static_cast<size_t>(n - 1)], timeoutSeconds))
            return false;
        for (const auto& [file, size] : changing) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << sampleBytes(random, size, bench::kindOf(0));
            ++content.changedFiles;
            content.changedBytes += size;
        }
        const fs::path archive = folder / content.second[static_cast<size_t>(n - 1)];
        if (!zipTree(tree, archive, timeoutSeconds))
            return false;
        content.archiveBytes += fs::file_size(archive);
    }
    fs::remove_all(folder / "tree", ec);
    std::ofstream(summary) << content.installed.files << ' ' << content.installed.bytes << ' ' << content.changedFiles
                           << ' ' << content.changedBytes << ' ' << content.archiveBytes << '\n';
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t sizeMiB = 512;
    int archives = 2;
    int changedPercent = 3;
    int rounds = 3;
    std::string rate = "100m";
    int runTimeout = 300;
    fs::path work = fs::path(VOXANE_BINARY_DIR) / "bench-update";
    bool sweep = false;
    std::string before;  // another build's program, updating beside ours
    const auto take = [&](const std::string& option, const char* value) {
        if (option == "--size-mib")
            sizeMiB = std::max<uint64_t>(8, std::strtoull(value, nullptr, 10));
        else if (option == "--archives")
            archives = std::clamp(std::atoi(value), 1, 64);
        else if (option == "--changed-percent")
            changedPercent = std::clamp(std::atoi(value), 1, 100);
        else if (option == "--rounds")
            rounds = std::max(1, std::atoi(value));
        else if (option == "--rate")
            rate = value;
        else if (option == "--before")
            before = value;
        else if (option == "--work")
            work = value;
        else if (option == "--run-timeout")
            runTimeout = std::max(1, std::atoi(value));
        else
            return false;
        return true;
    };
    if (!bench::readOptions(argc, argv, {{"--sweep", &sweep}}, take))
        return 2;
    // Only 127.0.0.1 is ever addressed; no proxy may stand in between.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);

    work = fs::absolute(work);
    const fs::path contentDir = work / ("versions-" + std::to_string(sizeMiB) + "m-" + std::to_string(archives) + "-" +
                                        std::to_string(changedPercent));
    Content content;
    if (!makeContent(contentDir, sizeMiB, archives, changedPercent, runTimeout * 4, content))
        return 1;

    Nginx nginx({contentDir, work / "nginx", false, "", "", rate == "0" ? "" : rate});
    std::string error;
    if (!nginx.start(&error)) {
        std::fprintf(stderr, "nginx: %s\n", error.c_str());
        return 1;
    }
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    // Each version's configuration: its archives and the "files" member the publisher's tool
    // prints for them (it writes the manifests beside the archives).
    std::map<int, std::string> configs;
    for (int version : {1, 2}) {
        const auto& names = version == 1 ? content.first : content.second;
        std::vector<std::string> args = {(bin / "voxane-publisher").string(), "describe", "--base-url",
                                         nginx.url("/").substr(0, nginx.url("/").size() - 1)};
        std::string urls;
        for (const auto& name : names) {
            args.push_back((contentDir / name).string());
            urls += (urls.empty() ? "\"" : ",\"") + nginx.url("/" + name) + "\"";
        }
        const RunResult describe = runProcess(args, {work, work / "describe.log", runTimeout});
        std::ifstream in(work / "describe.log");
        std::string files((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!describe.ok || files.rfind("\"files\":", 0) != 0) {
            std::fprintf(stderr, "describe failed: %s\n", tail(work / "describe.log", 400).c_str());
            return 1;
        }
        configs[version] = R"({"mode":"cdn","url":[)" + urls + "]," + files + "}";
    }
    FakePublisher publisher;
    const fs::path deploymentFile = work / "deployment.json";
    std::ofstream(deploymentFile) << publisher.deploymentFile();
    ::setenv("VOXANE_DEPLOYMENT", deploymentFile.c_str(), 1);

    const fs::path runDir = work / "run", game = runDir / "game";
    const std::vector<std::string> install = {(bin / "VoxaneDownloader").string(), "--console", "--install-dir",
                                              "game"};
    std::printf("update-vs-full: %zu archives of %.1f MB, %llu files of %.1f MB; changed %llu files (%.1f %% of "
                "the files) of %.1f MB (%.1f %% of the bytes); nginx on 127.0.0.1, limit_rate %s per connection; "
                "%d rounds, medians\n",
                content.second.size(), static_cast<double>(content.archiveBytes) / 1e6,
                static_cast<unsigned long long>(content.installed.files),
                static_cast<double>(content.installed.bytes) / 1e6,
                static_cast<unsigned long long>(content.changedFiles),
                100.0 * static_cast<double>(content.changedFiles) / static_cast<double>(content.installed.files),
                static_cast<double>(content.changedBytes) / 1e6,
                100.0 * static_cast<double>(content.changedBytes) / static_cast<double>(content.installed.bytes),
                rate.c_str(), rounds);
    const std::string loadBefore = loadAverage();
    std::fflush(stdout);

    std::map<std::string, std::vector<double>> times;
    std::map<std::string, uint64_t> sent;
    bool failed = false;
    // The update's contenders and the setting each runs with.
    const std::map<std::string, std::string> updates = {
        {"update", ""}, {"before", ""}, {"entries", "entries"}, {"whole", "whole"}};
    std::vector<std::string> order =
        sweep ? std::vector<std::string>{"entries", "whole", "full"} : std::vector<std::string>{"update", "full"};
    if (!before.empty())
        order.insert(order.begin() + 1, "before");
    std::vector<std::string> installBefore = install;
    installBefore[0] = before;
    for (int round = 0; round < rounds && !failed; ++round) {
        for (const std::string& name : order) {
            std::error_code ignored;
            fs::remove_all(runDir, ignored);
            fs::create_directories(runDir);
            const bool isUpdate = updates.count(name) != 0;
            if (isUpdate) {
                publisher.setConfig(configs[1]);
                if (!runProcess(install, {runDir, work / "first.log", runTimeout}).ok) {
                    std::fprintf(stderr, "installing the first version failed:\n%s\n",
                                 tail(work / "first.log", 800).c_str());
                    failed = true;
                    break;
                }
            }
            publisher.setConfig(configs[2]);
            bench::syncFolder(work);
            const size_t logFrom = nginx.accessLog().size();
            if (isUpdate && !updates.at(name).empty())
                ::setenv("VOXANE_UPDATE_FETCH", updates.at(name).c_str(), 1);
            const RunResult run =
                runProcess(name == "before" ? installBefore : install, {runDir, work / (name + ".log"), runTimeout});
            ::unsetenv("VOXANE_UPDATE_FETCH");
            sent[name] = static_cast<uint64_t>(nginx.bodyBytesSent(logFrom));
            const RunResult start =
                runProcess(name == "before" ? installBefore : install, {runDir, work / "start.log", runTimeout});
            const Tree tree = treeOf(game);
            if (!run.ok || !start.ok || !(tree == content.installed)) {
                std::fprintf(stderr, "  %s failed (%llu files, %llu bytes):\n%s\n", name.c_str(),
                             static_cast<unsigned long long>(tree.files), static_cast<unsigned long long>(tree.bytes),
                             tail(work / (name + ".log"), 800).c_str());
                failed = true;
                break;
            }
            times[name].push_back(run.seconds - start.seconds);
            std::printf("  round %d %-7s %7.2f s  (%.2f s less its start %.2f s)  %9.1f MB sent\n", round + 1,
                        name.c_str(), run.seconds - start.seconds, run.seconds, start.seconds,
                        static_cast<double>(sent[name]) / 1e6);
            std::fflush(stdout);
        }
        std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    std::error_code ignored;
    fs::remove_all(runDir, ignored);

    std::printf("\nload average before and after: %s / %s\n", loadBefore.c_str(), loadAverage().c_str());
    std::printf("medians less the fixed start:\n");
    for (const char* name : {"update", "before", "entries", "whole", "full"}) {
        if (!times[name].empty())
            std::printf("  %-7s %7.2f s  %9.1f MB sent  (%zu runs)\n", name, median(times[name]),
                        static_cast<double>(sent[name]) / 1e6, times[name].size());
    }
    const double full = median(times["full"]);
    if (sweep) {
        const double entries = median(times["entries"]), whole = median(times["whole"]);
        std::printf("whole / entries: %.2f\n", entries > 0 ? whole / entries : 0);
        std::printf("ratio: %.2f\n", entries > 0 ? full / entries : 0);
        return failed || entries <= 0 ? 1 : 0;
    }
    const double update = median(times["update"]);
    if (!before.empty())
        std::printf("before / update: %.2f\n", update > 0 ? median(times["before"]) / update : 0);
    std::printf("ratio: %.2f\n", update > 0 ? full / update : 0);
    return failed || update <= 0 ? 1 : 0;
}
