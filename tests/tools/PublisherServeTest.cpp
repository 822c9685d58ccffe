/*
 * Runs the real publisher program as a child process and checks its commands from the outside,
 * through files, exit statuses and network answers. Short commands go through run(), while serve
 * is forked by the fixture, which waits for its port file and later stops it with SIGTERM. The
 * serve tests follow one path: the port file leads to the deployment, the deployment's key
 * decrypts the configuration, and the configuration leads to the downloads. The deployment and
 * launcherState are shared within the process, so each of these tests sets the deployment and its
 * host before the first request. Logs are read after the server has been stopped, so that they are
 * complete.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/Utils.h"
#include "download/BitTorrentDelivery.h"
#include "download/RangedDownloader.h"
#include "download/archive/InstallFolder.h"
#include "download/archive/Manifest.h"
#include "download/archive/ZipArchive.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "remote/EventReport.h"
#include "remote/RemoteConfig.h"
#include "remote/WebRequest.h"
#include "support/DiagnosticCapture.h"
#include "support/FakeHost.h"
#include "support/Sandbox.h"
#include "support/Wait.h"
#include "swarm/LoopbackNetwork.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string publisher = VOXANE_BINARY_DIR "/bin/voxane-publisher";

int run(const std::string& command)
{
    // The redirection comes last in the command line. A command that needs its output kept has to
    // redirect inside its own sh -c, where the inner redirection takes precedence.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    // system() returns a wait status and not the exit code: a command that exits with 1 gives 256
    // here, which WEXITSTATUS turns back into 1. If the shell could not be started or was killed,
    // the result is -1, which equals no real exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads NAME=value lines, with or without single quotes around the value. A repeated name keeps
// its last value, and a file that cannot be opened gives an empty map, which the callers notice
// when they look for the names they need.
std::map<std::string, std::string> readPortFile(const fs::path& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The first equals sign splits the line, so a value may contain more of them: A='x=y'
        // gives the name A and the value x=y.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        // The length check matters for a value that is one lone quote, which is both its front and
        // its back; it is kept as it is.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

class PublisherServeTest : public Sandbox {
protected:
    void TearDown() override
    {
        // The server works on paths inside dir(), so it has to be gone before the sandbox is torn
        // down. If the test has stopped it already, this call returns at once.
        stopServe();
        setDeploymentForTesting(Deployment{});
        Sandbox::TearDown();
    }

    // Starts serve in the background and waits (at most 30 s) for its port file.
    bool startServe(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {publisher,      "serve",
                                         "--state",      (dir() / "state").string(),
                                         "--content",    (dir() / "content").string(),
                                         "--port-file",  (dir() / "ports").string(),
                                         "--exit-after", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must be complete before this loop: adding
        // to it afterwards could move the strings and leave the pointers dangling.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Built before the fork, so that the child allocates nothing between fork and exec. That
        // matters when the test process has other threads, since one of them may hold the
        // allocator's lock at the fork.
        const std::string log = (dir() / "serve.log").string();
        serve_ = ::fork();
        // Only the child enters this branch. Its standard output goes to the log while standard
        // error stays the test's own. If exec fails, _exit leaves with 127 without running the
        // exit handlers copied from the test process.
        if (serve_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::dup2(fd, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The port file is written last (and whole, by a rename): once it is there, everything is served.
        return waitFor([&] { return fs::exists(dir() / "ports"); }, 60s, 20ms);
    }

    // Asks the server to end, reaps it and returns its exit status; -1 means that there was no
    // server or that a signal ended it. A result of 0 therefore shows that serve handled SIGTERM
    // and exited by itself.
    int stopServe()
    {
        // This guard also protects the kill below: a pid of 0 would signal the test's own process
        // group, and -1 every process the user may signal.
        if (serve_ <= 0)
            return -1;
        ::kill(serve_, SIGTERM);
        int status = 0;
        // WNOHANG makes waitpid return 0 while the server still runs, so the wait stays bounded.
        // After 30 s the server is killed, and the blocking waitpid then reaps it.
        if (!waitFor([&] { return ::waitpid(serve_, &status, WNOHANG) == serve_; }, 30s, 20ms)) {
            ::kill(serve_, SIGKILL);
            ::waitpid(serve_, &status, 0);
        }
        // Once reaped, the pid may be given to another process, so it is forgotten before a second
        // call could signal it.
        serve_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The running server's pid, or -1 when there is none.
    pid_t serve_ = -1;
};

TEST_F(PublisherServeTest, GenerateDemoMakesTheSameValidArchivesEveryTime)
{
    ASSERT_EQ(run(publisher + " generate-demo --out a --size 3M"), 0);
    ASSERT_EQ(run(publisher + " generate-demo --out b --size 3M"), 0);
    uint64_t total = 0;
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "VoxaneData" + std::to_string(n) + ".zip";
        ASSERT_TRUE(fs::exists(dir() / "a" / name));
        EXPECT_EQ(run("unzip -tq a/" + name), 0);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both archives when they
        // differ.
        EXPECT_TRUE(readFile(dir() / "a" / name) == readFile(dir() / "b" / name));
        total += fs::file_size(dir() / "a" / name);
    }
    // --size is the total over the archives and not the size of each: 3M means 3 x 1048576 =
    // 3145728 bytes, and the sum may differ by about 52429 bytes.
    EXPECT_NEAR(static_cast<double>(total), 3.0 * (1 << 20), 0.05 * (1 << 20));
    EXPECT_NE(run(publisher + " generate-demo --out c --size lots"), 0);
}

// The program's side of the demo: deployment.json leads to the API, the configuration decrypts
// to the CDN's URLs, an archive comes down resumably over TLS, and events land in the log with
// their token checked but never written out.
// describe writes each archive's manifest beside it and prints the "files" member that vouches for
// them; a file that is not an archive is refused with a reason.
TEST_F(PublisherServeTest, DescribePrintsTheFilesMemberAndWritesTheManifests)
{
    ASSERT_EQ(run(publisher + " generate-demo --out content --size 2M --archives 2"), 0);
    // run() sends the command's output nowhere; a shell of its own keeps it.
    ASSERT_EQ(run("sh -c '" + publisher + " describe --base-url https://127.0.0.1:8443/game content/VoxaneData1.zip " +
                  "content/VoxaneData2.zip > files.txt'"),
              0);
    const std::string printed = readFile(dir() / "files.txt");
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    ASSERT_EQ(printed.rfind("\"files\":", 0), 0u) << printed;
    // The printed text is one member and not a whole document. With braces around it, the
    // program's own configuration parser can read it, and the checks below use what that parser
    // stored.
    ASSERT_TRUE(applyRemoteConfig("{" + printed + "}")) << printed;
    ASSERT_EQ(launcherState.vouchedFiles.size(), 2u);
    for (const auto& [name, vouched] : launcherState.vouchedFiles) {
        const std::string manifestText = readFile(dir() / "content" / (name + ".manifest.json"));
        EXPECT_EQ(vouched.sha256, sha256Text(readFile(dir() / "content" / name)));
        // The base URL was given without a final slash, so describe has to put one before the
        // name.
        EXPECT_EQ(vouched.manifest, "https://127.0.0.1:8443/game/" + name + ".manifest.json");
        EXPECT_EQ(vouched.manifestSha256, sha256Text(manifestText));
        const auto manifest = parseManifest(manifestText);
        ASSERT_TRUE(manifest);
        EXPECT_FALSE(manifest->entries.empty());
    }

    writeFile(dir() / "content" / "notes.zip", "not an archive");
    EXPECT_EQ(run("sh -c '" + publisher + " describe --base-url https://127.0.0.1/ content/notes.zip 2> error.txt'"),
              1);
    EXPECT_NE(readFile(dir() / "error.txt").find("notes.zip: not a zip archive"), std::string::npos);
}

TEST_F(PublisherServeTest, ServeIsAPublisherTheProgramCanUse)
{
    ASSERT_EQ(run(publisher + " generate-demo --out content --size 2M"), 0);
    ASSERT_TRUE(startServe()) << readFile(dir() / "serve.log");
    const auto ports = readPortFile(dir() / "ports");
    ASSERT_TRUE(ports.count("VOXANE_DEPLOYMENT") && ports.count("VOXANE_CDN_PORT"));

    Deployment d;
    const std::string deploymentPath = ports.at("VOXANE_DEPLOYMENT");
    const Outcome parsed =
        parseDeployment(readFile(deploymentPath), fs::path(deploymentPath).parent_path().string(), d);
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    EXPECT_EQ(d.apiHost, "127.0.0.1");
    EXPECT_EQ(d.bittorrent.listenInterfaces, "127.0.0.1:0");
    EXPECT_EQ(d.bittorrent.dht, false);
    // Set before the configuration request below, which names a host and a path but no port.
    setDeploymentForTesting(d);
    FakeHost host;
    launcherState.mainWindow = &host;

    std::vector<char> answer;
    ASSERT_TRUE(getResponseFromWeb(L"127.0.0.1", L"GET", remoteConfigPath, L"", nullptr, 0, answer));
    const auto document = decryptConfig(std::string(answer.begin(), answer.end()), d.configKeyText, "");
    ASSERT_TRUE(document.has_value());
    const std::string cdn = "https://127.0.0.1:" + ports.at("VOXANE_CDN_PORT") + "/";
    // Only the part before the "files" member is compared as text; that member is checked field by
    // field below. If it were absent, find would give npos and substr the whole document, whose
    // closing brace would make the comparison fail.
    EXPECT_EQ(document->substr(0, document->find(",\"files\":")),
              "{\"mode\":\"cdn\",\"url\":[\"" + cdn + "VoxaneData1.zip\",\"" + cdn + "VoxaneData2.zip\",\"" + cdn +
                  "VoxaneData3.zip\"]");
    // Every archive is vouched for: its size and hash, and a manifest served beside it whose hash
    // the configuration gives.
    ASSERT_TRUE(applyRemoteConfig(*document));
    ASSERT_EQ(launcherState.vouchedFiles.size(), 3u);
    for (const auto& [name, vouched] : launcherState.vouchedFiles) {
        SCOPED_TRACE(name);
        const std::string archive = readFile(dir() / "content" / name);
        EXPECT_EQ(vouched.size, static_cast<int64_t>(archive.size()));
        EXPECT_EQ(vouched.sha256, sha256Text(archive));
        EXPECT_EQ(vouched.manifest, cdn + name + ".manifest.json");
        fs::create_directories(dir() / "manifests");
        // The manifest is saved under the archive's name, in a folder of its own so that it does
        // not replace the archive. The downloader's result is non-zero on success.
        ASSERT_NE(downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                     launcherState.progressPercent, &host, utf8ToWide(vouched.manifest),
                                     utf8ToWide(name), (dir() / "manifests").wstring(), L""),
                  0);
        const std::string manifestText = readFile(dir() / "manifests" / name);
        EXPECT_EQ(sha256Text(manifestText), vouched.manifestSha256);
        const auto manifest = parseManifest(manifestText);
        ASSERT_TRUE(manifest);
        CZipArchive zip((dir() / "content" / name).string());
        ASSERT_TRUE(zip.open());
        ASSERT_TRUE(zip.directory());
        // The hash shows only that the manifest is the one the configuration names. This compares
        // its contents with the directory read from the archive itself.
        const Outcome agrees = manifestAgrees(*manifest, *zip.directory());
        EXPECT_TRUE(agrees) << agrees.reason();
    }

    const std::string original = readFile(dir() / "content" / "VoxaneData2.zip");
    fs::create_directories(dir() / "install");
    // The first third of the archive stands in the install folder as an interrupted download. The
    // comparison of the whole file below would catch a remainder written at the wrong offset.
    writeFile(dir() / "install" / "VoxaneData2.zip", original.substr(0, original.size() / 3));
    EXPECT_NE(downloadFileRanged(launcherState.stopRequested, launcherState.downloadStartTime,
                                 launcherState.progressPercent, &host, utf8ToWide(cdn + "VoxaneData2.zip"),
                                 L"VoxaneData2.zip", (dir() / "install").wstring(), L""),
              0);
    EXPECT_EQ(launcherState.progressPercent, 100);
    EXPECT_TRUE(readFile(dir() / "install" / "VoxaneData2.zip") == original);

    DiagnosticCapture diagnostics;
    reportEvent("justStart");
    EXPECT_TRUE(host.messages().empty());
    // The server has exited before its logs are read, so nothing more can be added to them.
    EXPECT_EQ(stopServe(), 0);
    const std::string events = readFile(dir() / "state" / "events.log");
    EXPECT_NE(events.find("act=justStart uuid=" + getMacAddress() + " token=valid"), std::string::npos) << events;
    EXPECT_EQ(events.find(d.eventToken), std::string::npos);
    EXPECT_EQ(readFile(dir() / "serve.log").find(d.eventToken), std::string::npos);
    EXPECT_FALSE(fs::exists(dir() / "state" / "ca.key")) << "the CA's key is not kept";
}

// Mode "bt": the configuration names the torrent file on the CDN, and the program's BitTorrent
// delivery installs the demo content from the publisher's tracker and seeder, all on 127.0.0.1 —
// or, with --web-seed and no seeder, from the web seed the configuration names.
class PublisherServeBitTorrentTest : public PublisherServeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PublisherServeBitTorrentTest, ServeInBitTorrentModeSeedsTheDemoContent)
{
    const bool webSeedAlone = GetParam();
    std::string reason;
    // This has to come before startServe: a forked child inherits the network namespace, and the
    // server and this process must share one loopback to reach each other. Without a namespace the
    // test still runs.
    if (!enterLoopbackOnlyNetwork(reason))
        std::printf("no private network namespace (%s): everything still listens on 127.0.0.1 only\n", reason.c_str());
    ASSERT_EQ(run(publisher + " generate-demo --out content --size 2M"), 0);
    ASSERT_TRUE(startServe(webSeedAlone ? std::vector<std::string>{"--mode", "bt", "--web-seed", "--no-seeder"}
                                        : std::vector<std::string>{"--mode", "bt"}))
        << readFile(dir() / "serve.log");
    const auto ports = readPortFile(dir() / "ports");
    ASSERT_TRUE(ports.count("VOXANE_DEPLOYMENT") && ports.count("VOXANE_CDN_PORT") &&
                ports.count("VOXANE_SEEDER_PORT"));

    Deployment d;
    const std::string deploymentPath = ports.at("VOXANE_DEPLOYMENT");
    const Outcome parsed =
        parseDeployment(readFile(deploymentPath), fs::path(deploymentPath).parent_path().string(), d);
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    setDeploymentForTesting(d);
    FakeHost host;
    host.keepSeeding = false;
    launcherState.mainWindow = &host;

    std::vector<char> answer;
    ASSERT_TRUE(getResponseFromWeb(L"127.0.0.1", L"GET", remoteConfigPath, L"", nullptr, 0, answer));
    const auto document = decryptConfig(std::string(answer.begin(), answer.end()), d.configKeyText, "");
    ASSERT_TRUE(document.has_value());
    const std::string torrentUrl = "https://127.0.0.1:" + ports.at("VOXANE_CDN_PORT") + "/VOXANE.torrent";
    if (webSeedAlone) {
        // The port file names the seeder's port even when there is no seeder, with 0 as its value.
        EXPECT_EQ(ports.at("VOXANE_SEEDER_PORT"), "0");
        // The web seed's port is not known to the test, so the document is checked by its start
        // and its end, around the port.
        const std::string prefix =
            "{\"mode\":\"bt\",\"url\":[\"" + torrentUrl + "\"],\"webSeeds\":[\"http://127.0.0.1:";
        EXPECT_EQ(document->rfind(prefix, 0), 0u) << *document;
        EXPECT_NE(document->find("/seed/\"]}"), std::string::npos) << *document;
    } else {
        EXPECT_EQ(*document, "{\"mode\":\"bt\",\"url\":[\"" + torrentUrl + "\"]}");
    }
    ASSERT_TRUE(applyRemoteConfig(*document));
    EXPECT_EQ(launcherState.webSeeds.size(), webSeedAlone ? 1u : 0u);
    launcherState.installDir = (dir() / "install").wstring();
    fs::create_directories(dir() / "install");
    std::atomic<bool> done{false};
    std::thread worker([&] {
        runBitTorrentDelivery(InstallFolder(launcherState.installDir));
        done = true;
    });
    // The result is not needed: whether the delivery ended or the time ran out, the stop flag is
    // set before the join, and a delivery that did not finish fails the checks below.
    waitFor([&] { return done.load(); }, 120s, 50ms);
    launcherState.stopRequested = true;
    worker.join();

    std::wstring status, detail;
    copyTexts(status, detail);
    EXPECT_EQ(detail, L"\n全部處理完畢\n");
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "VoxaneData" + std::to_string(n) + ".zip";
        // The torrent carries the served folder's name, so the files arrive under install/content
        // and not directly in install.
        EXPECT_TRUE(readFile(dir() / "install" / "content" / name) == readFile(dir() / "content" / name)) << name;
    }
    EXPECT_EQ(stopServe(), 0);
    const std::string events = readFile(dir() / "state" / "events.log");
    // The two searches cannot match the same text: "act=download" does not occur in
    // "act=Startdownload", where another word follows the equals sign.
    EXPECT_NE(events.find("act=Startdownload"), std::string::npos) << events;
    EXPECT_NE(events.find("act=download"), std::string::npos) << events;
}

INSTANTIATE_TEST_SUITE_P(Sources, PublisherServeBitTorrentTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The returned text becomes the end of the test's name, where
                             // googletest accepts no spaces or dashes.
                             return info.param ? "WebSeedWithoutSeeder" : "Seeder";
                         });

}  // namespace
