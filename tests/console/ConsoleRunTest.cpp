#include <signal.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "console/ConsoleFixture.h"
#include "download/DownloadWorker.h"
#include "remote/RemoteConfig.h"
#include "support/FileServer.h"
#include "support/Wait.h"
#include "support/ZipArchive.h"

namespace {

using namespace std::chrono_literals;
using ConsoleRun = ConsoleFixture;

constexpr const char* unreachableConfig = R"({"mode":"cdn","url":["https://127.0.0.1:9/p/a.zip"]})";

std::vector<std::string> eventActs(const FakePublisher& publisher)
{
    std::vector<std::string> acts;
    for (const auto& event : publisher.events()) {
        const auto at = event.body.find("\"act\":\"");
        if (at != std::string::npos)
            acts.push_back(event.body.substr(at + 7, event.body.find('"', at + 7) - at - 7));
    }
    return acts;
}

}  // namespace

// Every way a console run ends without an installation: a non-zero status and a last line that
// says why, and no settings file before an install folder was chosen.
TEST_F(ConsoleRun, EndsWithAReasonWhenItCannotInstall)
{
    // An archive whose copy on the server is damaged: it fails its checks every time.
    std::string damaged = rawZipArchive({{"Voxane/a.txt", std::string(50'000, 'a'), false}});
    damaged[damaged.find("aaaa") + 100] = 'b';
    FileServer server;
    server.addFile("/cdn/pack.zip", damaged);
    server.start();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> args;
        int status;
        std::string lastLineHas;
    };
    const Case cases[] = {
        {"no install folder", [] {}, {}, 1, "--install-dir DIR"},
        {"too little space",
         [&] { writeDeployment(UINT64_MAX - 1); },
         {"--install-dir", "game"},
         1,
         "not enough free space for " + gameDir().string()},
        {"undecryptable configuration",
         [&] { publisher.setRawBody("<html>502</html>"); },
         {"--install-dir", "game"},
         1,
         "no usable delivery configuration came from 127.0.0.1:"},
        {"no deployment file",
         [&] { std::filesystem::remove(dir() / "deployment.json"); },
         {},
         2,
         "cannot read the deployment file"},
        {"unknown option", [] {}, {"--fast"}, 2, ""},
        {"an archive damaged on the server",
         [&] { publisher.setConfig(deliveryConfig("cdn", {server.url("/cdn/pack.zip")})); },
         {"--install-dir", "game"},
         1,
         "not installed: an archive failed its checks 3 times in a row (damaged on the server, or the install "
         "folder " +
             gameDir().string() + " cannot take its files)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir() / "output.txt");
        writeDeployment(0);
        publisher.setConfig(unreachableConfig);
        c.arrange();
        auto run = startConsole(c.args);
        ASSERT_TRUE(run->wait(30s));
        EXPECT_EQ(run->exitCode(), c.status) << run->output();
        EXPECT_NE(run->lastLine().find(c.lastLineHas), std::string::npos) << run->output();
        if (std::string(c.name) != "an archive damaged on the server") {  // its folder was chosen
            EXPECT_FALSE(std::filesystem::exists(runDir() / "VOXANE.ini"));
        }
    }
}

// Entries that are not written on purpose each say so on standard error, and the last line
// counts them. Standard output carries none of the core's diagnostic lines.
TEST_F(ConsoleRun, SaysWhichEntriesItSkipped)
{
    FileServer server;
    server.addFile("/cdn/pack.zip", rawZipArchive({{"Voxane/a.txt", "kept"},
                                                   {"../outside.txt", "leaves the folder"},
                                                   {".voxane.lock", "the lock file's name"}}));
    server.start();
    publisher.setConfig(deliveryConfig("cdn", {server.url("/cdn/pack.zip")}));
    auto run = startConsole({"--install-dir", "game"}, false, dir() / "errors.txt");
    ASSERT_TRUE(run->wait(60s));
    const std::string output = run->output();
    const std::string errors = readFile(dir() / "errors.txt");
    EXPECT_EQ(run->exitCode(), 0) << output << errors;
    EXPECT_NE(errors.find("unzip: ../outside.txt skipped: the name leads out of the install folder\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("unzip: .voxane.lock skipped: the name is reserved for the installer's own files\n"),
              std::string::npos)
        << errors;
    for (const char* diagnosticLine : {"unzip:", "a[0] = ", "Firewall:", "Ethernet", "Unknown type"})
        EXPECT_EQ(output.find(diagnosticLine), std::string::npos) << diagnosticLine << "\n" << output;
    EXPECT_NE(errors.find("a[0] = " + server.url("/cdn/pack.zip")), std::string::npos) << errors;
    EXPECT_EQ(run->lastLine(), "VOXANE is installed in " + gameDir().string() + "; 2 entries skipped") << output;
    EXPECT_EQ(readFile(gameDir() / "Voxane" / "a.txt"), "kept");
}

// Deployment settings that cannot be used end the run at once with status 2 and say why, whatever
// bytes the file holds; a settings file nested a million deep is a malformed one, not a crash.
TEST_F(ConsoleRun, UnusableInputsEndTheRunWithAReasonNotACrash)
{
    const Deployment d = publisher.deployment();
    const std::string secrets = "\"configKey\":\"" + d.configKeyText + "\",\"eventToken\":\"" + d.eventToken + "\"";
    const struct {
        const char* name;
        std::string deployment;
        std::string lastLineHas;
    } cases[] = {
        {"apiHost not UTF-8", "{\"apiHost\":\"127.0.0.1\xFF\xFE:8443\"," + secrets + "}",
         "apiHost is not valid UTF-8 text"},
        {"apiHost not a host", "{\"apiHost\":\"127.0.0.1/x:8443\"," + secrets + "}",
         "apiHost is not a host name or address: 127.0.0.1/x"},
        {"caBundle missing", "{\"apiHost\":\"127.0.0.1:8443\"," + secrets + ",\"caBundle\":\"gone.pem\"}",
         "gone.pem is not a readable file"},
        {"nested a million deep", "{\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}",
         "nested more than 64 levels deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir() / "output.txt");
        writeFile(dir() / "deployment.json", c.deployment);
        auto run = startConsole({"--install-dir", "game"});
        ASSERT_TRUE(run->wait(30s));
        EXPECT_EQ(run->termSignal(), 0) << run->output();
        EXPECT_EQ(run->exitCode(), 2) << run->output();
        EXPECT_NE(run->lastLine().find(c.lastLineHas), std::string::npos) << run->output();
        EXPECT_EQ(run->output().find(d.configKeyText), std::string::npos);
    }

    std::filesystem::remove(dir() / "output.txt");
    writeDeployment(UINT64_MAX - 1);
    publisher.setConfig(unreachableConfig);
    writeFile(runDir() / "VOXANE.ini", std::string(1000000, '['));
    auto run = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(run->wait(30s));
    EXPECT_EQ(run->termSignal(), 0) << run->output();
    EXPECT_EQ(run->exitCode(), 1) << run->output();
    // Read as malformed: a new install, which the free-space rule then stops.
    EXPECT_NE(run->lastLine().find("not enough free space for " + gameDir().string()), std::string::npos)
        << run->output();
}

TEST_F(ConsoleRun, PrintsTheMessagesItCannotShowAndTheAnswersItGives)
{
    publisher.setRawBody("not the document");
    auto failed = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(failed->wait(30s));
    EXPECT_EQ(failed->exitCode(), 1);
    EXPECT_NE(failed->output().find("[錯誤]"), std::string::npos) << failed->output();

    std::filesystem::remove(dir() / "output.txt");
    writeDeployment(UINT64_MAX - 1);
    publisher.setConfig(unreachableConfig);
    auto declined = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(declined->wait(30s));
    const std::string output = declined->output();
    const auto question = output.find("[安裝路徑選擇]\n  請先選擇遊戲下載安裝路徑\n  [最小需求：17592186044.42 GB]");
    ASSERT_NE(question, std::string::npos) << output;
    const auto yes = output.find("-> Yes (the folder given with --install-dir)", question);
    const auto low = output.find("[提醒]\n  您選擇的目錄空間不足", yes);
    const auto no = output.find("-> No (not enough free space", low);
    EXPECT_TRUE(yes != std::string::npos && low != std::string::npos && no != std::string::npos) << output;
}

// The messages are in the language --lang names, else the locale's; the terminal's own lines stay
// English in both.
TEST_F(ConsoleRun, SpeaksTheLanguageOfTheOptionOrTheLocale)
{
    publisher.setRawBody("not the document");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string shown;
    };
    const std::string chinese = "[錯誤]\n  無法讀取遊戲的下載設定，請稍後再試。";
    const std::string english = "[Error]\n  Cannot read the game's download settings. Please try again later.";
    const Case cases[] = {
        {"no locale", {}, {}, 1, chinese},
        {"an English locale", {}, {{"LANG", "en_US.UTF-8"}}, 1, english},
        {"a German one", {}, {{"LC_ALL", "de_DE.UTF-8"}}, 1, english},
        {"--lang en", {"--lang", "en"}, {}, 1, english},
        {"--lang=zh_TW over an English locale", {"--lang=zh_TW"}, {{"LANG", "en_US.UTF-8"}}, 1, chinese},
        {"--lang fr", {"--lang", "fr"}, {}, 2, "--lang needs zh_TW or en, not \"fr\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir() / "output.txt");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--install-dir", "game"});
        auto run = startConsole(args, false, {}, c.env);
        ASSERT_TRUE(run->wait(30s));
        EXPECT_EQ(run->exitCode(), c.status);
        EXPECT_NE(run->output().find(c.shown), std::string::npos) << run->output();
    }
}

// On a terminal the progress is one line drawn in place, and whatever else is printed — the
// workers' diagnostics, the messages, the last line — starts a line of its own.
TEST_F(ConsoleRun, OnATerminalKeepsOtherOutputOffTheProgressLine)
{
    publisher.setRawBody("not the document");
    auto run = startConsole({"--install-dir", "game"}, true);
    ASSERT_TRUE(run->wait(30s));
    EXPECT_EQ(run->exitCode(), 1);
    const std::string output = run->output();
    EXPECT_NE(output.find("\r[ <==>"), std::string::npos) << output;
    for (const std::string text :
         {"Firewall:", "the delivery configuration from", "[錯誤]", "VoxaneDownloader: not installed"}) {
        const auto at = output.find(text);
        ASSERT_NE(at, std::string::npos) << text << "\n" << output;
        const std::string before = output.substr(0, at);
        const bool ownLine = before.ends_with("\n") || before.ends_with("\r\033[K");
        EXPECT_TRUE(ownLine) << text << "\n" << output;
    }
}

TEST_F(ConsoleRun, AStopSignalDuringStartupEndsTheRunAtOnce)
{
    publisher.setConfig(unreachableConfig);
    // The startup cannot get past its configuration request, however slowly the test comes to
    // the signal.
    publisher.holdConfigAnswers(true);
    auto run = startConsole({"--install-dir", "game"});
    // Inside the start pause, as a rule: the program takes its stop signals (before that, a
    // SIGTERM ends any program by the default action) and its second of pause has just begun.
    ASSERT_TRUE(waitFor([&] { return run->blocks(SIGTERM) || !run->running(); }, 30s, 1ms));
    const auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    ASSERT_TRUE(run->wait(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    EXPECT_EQ(run->exitCode(), 128 + SIGTERM);
    EXPECT_NE(run->lastLine().find("stopped by SIGTERM"), std::string::npos) << run->output();
    EXPECT_FALSE(std::filesystem::exists(runDir() / "VOXANE.ini"));
}

// A whole installation: the first run installs and exits 0; Ctrl-C in the middle of a download
// leaves what the next run resumes; a run after the end finds everything done.
TEST_F(ConsoleRun, InstallsStopsOnCtrlCAndResumes)
{
    const auto archives = generateDemo("12M", 3, 5);
    FileServer files;
    for (const auto& [name, bytes] : archives)
        files.addFile("/cdn/" + name, bytes);
    // The second archive comes slowly enough to be stopped in the middle.
    const std::string slowPath = "/cdn/" + std::next(archives.begin())->first;
    FileServer::Answer slow;
    slow.slowChunk = 32 << 10;
    slow.slowDelay = 20ms;
    files.script(slowPath, {}, slow);
    files.start();
    std::vector<std::string> urls;
    for (const auto& [name, bytes] : archives)
        urls.push_back(files.url("/cdn/" + name));
    publisher.setConfig(deliveryConfig("cdn", urls));

    auto first = startConsole({"--install-dir", "game"});
    const auto partial = gameDir() / archiveDownloadName(std::next(archives.begin())->first);
    waitFor(
        [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(partial, ec);
            return !first->running() || (!ec && size > 0);
        },
        60s, 2ms);
    first->signal(SIGINT);
    ASSERT_TRUE(first->wait(10s));
    EXPECT_EQ(first->exitCode(), 128 + SIGINT) << first->output();
    EXPECT_NE(first->lastLine().find("stopped by SIGINT"), std::string::npos) << first->output();
    const std::string afterStop = readFile(runDir() / "VOXANE.ini");
    EXPECT_EQ(afterStop, "{\"downloadMode\":1,\"dir\":\"" + gameDir().string() + "\",\"dcomplete\":[\"" +
                             archives.begin()->first + "\"]}")
        << first->output();
    ASSERT_TRUE(std::filesystem::exists(partial));
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, std::next(archives.begin())->second.size());

    std::filesystem::remove(dir() / "output.txt");
    auto second = startConsole({});
    ASSERT_TRUE(second->wait(60s));
    EXPECT_EQ(second->exitCode(), 0) << second->output();
    EXPECT_EQ(second->lastLine(), "VOXANE is installed in " + gameDir().string()) << second->output();
    // The stopped archive was resumed from the bytes on disk, not fetched again from the start.
    const auto requests = files.requests(slowPath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().range.rfind("bytes=" + std::to_string(kept) + "-", 0), 0u) << requests.back().range;

    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : archives)
        expected.merge(zipEntries(bytes));
    EXPECT_EQ(treeFiles(gameDir()), expected);

    std::filesystem::remove(dir() / "output.txt");
    auto third = startConsole({});
    ASSERT_TRUE(third->wait(30s));
    EXPECT_EQ(third->exitCode(), 0) << third->output();
    EXPECT_EQ(eventActs(publisher),
              (std::vector<std::string>{"Startdownload", "Startdownload", "download", "Startdownload", "justStart"}));
}

TEST_F(ConsoleRun, AConfigurationWithoutAKnownModeInstallsNothing)
{
    publisher.setConfig(R"({"mode":"ftp","url":["https://127.0.0.1:9/p/a.zip"]})");
    auto run = startConsole({"--install-dir", "game"});
    ASSERT_TRUE(run->wait(30s));
    EXPECT_EQ(run->exitCode(), 1);
    EXPECT_NE(run->lastLine().find("names no delivery mode this program knows"), std::string::npos) << run->output();
}

// Started from the desktop menu the current folder is the home folder: the run keeps VOXANE.ini in
// the player's state folder, takes over one an earlier version left in the home folder, and adds
// nothing to the home folder's top level but the game's folder the player named.
TEST_F(ConsoleRun, FromTheDesktopKeepsItsFilesInTheStateFolder)
{
    const auto archives = generateDemo("1M", 1, 7);
    FileServer files;
    for (const auto& [name, bytes] : archives)
        files.addFile("/cdn/" + name, bytes);
    files.start();
    publisher.setConfig(deliveryConfig("cdn", {files.url("/cdn/" + archives.begin()->first)}));
    const auto home = dir() / "home";
    std::filesystem::create_directories(home);
    writeFile(home / "notes.txt", "the player's own");
    auto topLevel = [&] {
        std::set<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(home))
            names.insert(item.path().filename().string());
        return names;
    };
    auto runFromDesktop = [&](std::vector<std::string> args, std::map<std::string, std::string> env) {
        args.insert(args.begin(), {"--console", "--from-desktop"});
        env["VOXANE_DEPLOYMENT"] = (dir() / "deployment.json").string();
        env["HOME"] = home.string();
        std::filesystem::remove(dir() / "output.txt");
        ProgramProcess run(
            {ProgramProcess::binary("VoxaneDownloader"), args, home, env, dir() / "output.txt", false,
             env.count("XDG_STATE_HOME") ? std::vector<std::string>{} : std::vector<std::string>{"XDG_STATE_HOME"}});
        EXPECT_TRUE(run.wait(60s));
        EXPECT_EQ(run.exitCode(), 0) << run.output();
    };
    const auto expected = zipEntries(archives.begin()->second);

    // An install an earlier version began from the desktop: its VOXANE.ini moves and it resumes.
    const auto earlier = home / "Games" / "VOXANE";
    writeFile(home / "VOXANE.ini", "{\"downloadMode\":1,\"dir\":\"" + earlier.string() + "\"}");
    runFromDesktop({}, {});
    const auto state = home / ".local" / "state" / "voxane-downloader";
    EXPECT_EQ(readFile(state / "VOXANE.ini"), "{\"downloadMode\":1,\"dir\":\"" + earlier.string() +
                                                  "\",\"dcomplete\":[\"" + archives.begin()->first + "\"]}");
    EXPECT_EQ(treeFiles(earlier), expected);
    EXPECT_EQ(topLevel(), (std::set<std::string>{".local", "Games", "notes.txt"}));

    // A new install under $XDG_STATE_HOME, into a folder named relative to where the run started.
    std::filesystem::remove_all(home / ".local");
    std::filesystem::remove_all(home / "Games");
    runFromDesktop({"--install-dir", "Games/Other"}, {{"XDG_STATE_HOME", (dir() / "state").string()}});
    EXPECT_EQ(readFile(dir() / "state" / "voxane-downloader" / "VOXANE.ini"),
              "{\"downloadMode\":1,\"dir\":\"" + (home / "Games" / "Other").string() + "\",\"dcomplete\":[\"" +
                  archives.begin()->first + "\"]}");
    EXPECT_EQ(treeFiles(home / "Games" / "Other"), expected);
    EXPECT_EQ(topLevel(), (std::set<std::string>{"Games", "notes.txt"}));
}
