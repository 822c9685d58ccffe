#include <signal.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "console/ConsoleFixture.h"
#include "download/DownloadWorker.h"
#include "support/Nginx.h"
#include "support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One moment at which the program is killed: `due` says the moment has come (kill now), `gone`
// that it has passed without being seen (move on to the next one).
struct KillPoint {
    std::string kind;  // "download", "streaming", "extraction", "settings" or "repair"
    std::string label;
    std::function<bool()> due;
    std::function<bool()> gone;
};

class CrashResume : public ConsoleCdnFixture {
protected:
    // The names listed in "dcomplete" of the settings file (empty when there is none yet).
    std::vector<std::string> recorded() const
    {
        std::vector<std::string> names;
        rapidjson::Document doc;
        const std::string text = readFile(runDir() / "VOXANE.ini");
        if (doc.Parse(text.c_str()).HasParseError() || !doc.IsObject() || !doc.HasMember("dcomplete"))
            return names;
        for (const auto& name : doc["dcomplete"].GetArray())
            names.emplace_back(name.GetString());
        return names;
    }
    bool isRecorded(const std::string& name) const
    {
        const auto names = recorded();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // A new version of the settings file is being written: its temporary file exists.
    bool settingsWriteUnderway() const
    {
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(runDir(), ec)) {
            if (item.path().filename().string().rfind("VOXANE.ini.", 0) == 0)
                return true;
        }
        return false;
    }
    // A file that extraction (or a repair) writes under a temporary name lies at the top of the
    // game folder.
    bool extractionUnderway() const
    {
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(gameDir(), ec)) {
            const std::string name = item.path().filename().string();
            if (name.rfind(".voxane-extract-", 0) == 0 && name.ends_with(".part") && sizeOf(item.path()) > 0)
                return true;
        }
        return false;
    }
    // Where an archive is downloaded to.
    fs::path downloadPath(const std::string& name) const { return gameDir() / archiveDownloadName(name); }
    static uint64_t sizeOf(const fs::path& path)
    {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        return ec ? 0 : size;
    }
};

}  // namespace

// The console program is killed with SIGKILL again and again — in the middle of downloads, of
// the extraction that runs while an archive downloads, of extractions and around settings writes,
// then of repairs — and restarted each time. In the end the install folder holds exactly the demo
// content, byte for byte, nothing of ours is left beside it or beside the settings file, and the
// settings file lists every archive once. scripts/kill-harness runs it over and over.
TEST_F(CrashResume, SurvivesKillsAtEveryStage)
{
    // Archives of 6 MB: each downloads for about 3 s, long enough for a kill early and late in
    // the extraction that runs alongside, even on a busy disk.
    const auto archives = generateDemo("24M", 4, 21);
    ASSERT_EQ(archives.size(), 4u);
    // Slow enough that a download lasts over a second, so that kills land inside it.
    const auto cdn = startCdn(dir() / "content", "2m");
    ASSERT_TRUE(cdn);
    std::vector<std::string> names;  // in the order the configuration lists them
    for (const auto& [name, bytes] : archives)
        names.push_back(name);
    configureCdn(*cdn, names);

    uint64_t sizeAtStart = 0;  // of the archive being downloaded, when the current run started
    std::string current;       // that archive's name
    std::vector<KillPoint> points;
    points.push_back({"settings", "first settings write",
                      [&] { return settingsWriteUnderway() || fs::exists(runDir() / "VOXANE.ini"); },
                      [] { return false; }});
    int number = 0;
    for (const auto& [name, bytes] : archives) {
        const fs::path archive = downloadPath(name);
        const uint64_t total = bytes.size();
        const fs::path packFolder = gameDir() / "Voxane" / "Data" / ("Pack" + std::to_string(++number));
        const std::string n = name;
        points.push_back({"download", "downloading " + n,
                          [&, archive, total, n] {
                              if (current != n) {
                                  current = n;
                                  sizeAtStart = sizeOf(archive);
                              }
                              const auto size = sizeOf(archive);
                              return size > sizeAtStart && size < total;
                          },
                          [&, archive, total, n] { return sizeOf(archive) >= total || isRecorded(n); }});
        // While the archive downloads, its entries are already being written: early on (after the
        // kill before, the partial archive is read again from its first byte), and late.
        for (const auto& [label, share] : {std::pair{"early", 0.0}, std::pair{"late", 0.6}}) {
            const auto from = static_cast<uint64_t>(static_cast<double>(total) * share);
            points.push_back({"streaming", "extracting " + n + " while it downloads, " + label,
                              [&, archive, total, from] {
                                  const auto size = sizeOf(archive);
                                  return extractionUnderway() && size > from && sizeOf(archive) < total;
                              },
                              [&, archive, total, n] { return sizeOf(archive) >= total || isRecorded(n); }});
        }
        // The archive is whole: what is left runs (the stream made the folders long before).
        points.push_back({"extraction", "extracting " + n,
                          [archive, total, packFolder] { return sizeOf(archive) >= total && fs::exists(packFolder); },
                          [&, n] { return isRecorded(n); }});
        points.push_back({"settings", "recording " + n, [&, n] { return settingsWriteUnderway() || isRecorded(n); },
                          [] { return false; }});
    }

    std::map<std::string, int> kills;
    std::vector<std::string> missed;
    size_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (next < points.size() && std::chrono::steady_clock::now() < deadline) {
        current.clear();
        auto run = startConsole({"--install-dir", "game"});
        bool killed = false;
        while (!killed && next < points.size() && std::chrono::steady_clock::now() < deadline) {
            const auto& point = points[next];
            if (point.due()) {
                run->signal(SIGKILL);
                ASSERT_TRUE(run->wait(10s));
                ASSERT_EQ(run->termSignal(), SIGKILL) << point.label << "\n" << run->output();
                ++kills[point.kind];
                std::printf("killed while %s [%s]\n", point.label.c_str(), point.kind.c_str());
                killed = true;
                ++next;
            } else if (point.gone()) {
                missed.push_back(point.label);
                ++next;
            } else if (!run->running()) {
                break;  // it ended by itself: the remaining points are behind it
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        if (!killed) {
            ASSERT_TRUE(run->wait(60s));
            EXPECT_EQ(run->exitCode(), 0) << run->output();
            break;
        }
    }
    for (const auto& label : missed)
        std::printf("passed without a kill: %s\n", label.c_str());

    // One more run after the last kill finishes the installation, or finds it finished.
    std::filesystem::remove(dir() / "output.txt");
    auto last = startConsole({});
    ASSERT_TRUE(last->wait(120s));
    EXPECT_EQ(last->exitCode(), 0) << last->output();
    EXPECT_EQ(last->lastLine(), "VOXANE is installed in " + gameDir().string()) << last->output();

    // Then repairs killed while they put entries in place: the larger files of every archive are
    // damaged, each repair is killed once an entry is being written, and the one after it goes on.
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : archives)
        expected.merge(zipEntries(bytes));
    for (const auto& [path, content] : expected) {
        if (content.size() > (256u << 10))
            fs::resize_file(gameDir() / path, content.size() / 3);
    }
    const auto repairDeadline = std::chrono::steady_clock::now() + 60s;
    for (int attempt = 0; attempt < 3 && std::chrono::steady_clock::now() < repairDeadline; ++attempt) {
        std::filesystem::remove(dir() / "output.txt");
        auto repair = startConsole({"--repair"});
        waitFor([&] { return extractionUnderway() || !repair->running(); }, 30s, 1ms);
        if (!repair->running())
            break;
        repair->signal(SIGKILL);
        ASSERT_TRUE(repair->wait(10s));
        ASSERT_EQ(repair->termSignal(), SIGKILL) << repair->output();
        ++kills["repair"];
        std::printf("killed while repairing [repair]\n");
    }
    std::filesystem::remove(dir() / "output.txt");
    auto repaired = startConsole({"--repair"});
    ASSERT_TRUE(repaired->wait(120s));
    EXPECT_EQ(repaired->exitCode(), 0) << repaired->output();

    int total = 0;
    for (const auto& [kind, count] : kills)
        total += count;
    std::printf("kills: %d\n", total);
    EXPECT_GE(total, 10);
    EXPECT_GE(kills["download"], 3);
    EXPECT_GE(kills["settings"], 4);
    EXPECT_GE(kills["extraction"], 1);
    EXPECT_GE(kills["streaming"], 6);
    EXPECT_GE(kills["repair"], 1);
    const auto installed = treeFiles(gameDir());
    EXPECT_EQ(installed.size(), expected.size());
    for (const auto& [path, content] : expected) {
        const auto it = installed.find(path);
        ASSERT_NE(it, installed.end()) << path;
        EXPECT_TRUE(it->second == content) << path;
    }
    for (const auto& [path, content] : installed)
        EXPECT_TRUE(expected.count(path)) << "left behind: " << path;
    // In particular no temporary file of an extraction that a kill interrupted: the next run
    // removes them.
    for (const auto& item : fs::recursive_directory_iterator(gameDir()))
        EXPECT_FALSE(leftBehind(item.path())) << item.path();

    // Nor a temporary file of a settings write that a kill interrupted.
    for (const auto& item : fs::directory_iterator(runDir()))
        EXPECT_NE(item.path().filename().string().rfind("VOXANE.ini.tmp.", 0), 0u) << "left behind: " << item.path();

    rapidjson::Document settings;
    const std::string text = readFile(runDir() / "VOXANE.ini");
    ASSERT_FALSE(settings.Parse(text.c_str()).HasParseError()) << text;
    EXPECT_EQ(settings["downloadMode"].GetInt(), 1);
    EXPECT_EQ(std::string(settings["dir"].GetString()), gameDir().string());
    EXPECT_EQ(recorded(), names);
}
