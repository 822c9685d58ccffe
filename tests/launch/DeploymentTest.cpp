/*
 * Checks how a deployment document becomes a Deployment: parseDeployment is given text directly,
 * loadDeployment finds and reads a file first, and deploymentSearchPath lists the places to look.
 * The string builders doc and withHost make JSON that is complete except for the part under test.
 * Tests with files run in a Sandbox folder and steer the loader through environment variables or a
 * DeploymentSources value. A successful load is then read back through deployment(), state shared
 * by the whole process, so a result needed after another load has to be copied first.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "launch/Deployment.h"
#include "support/Sandbox.h"

namespace {
// The key has 32 characters and the token 16. The rejection test builds values of the same byte
// length with a bad last byte, so that length cannot be the reason those are refused.
const std::string key(32, 'k');
const std::string token(16, 't');

// Puts extra behind the closing quote of eventToken and before the last brace. Extra therefore
// starts with a comma and holds whole members, or is empty: doc("") is a complete document with
// port 8443.
std::string doc(const std::string& extra)
{
    return R"({"apiHost":"127.0.0.1:8443","configKey":")" + key + R"(","eventToken":")" + token + "\"" + extra + "}";
}

std::string withHost(const std::string& host)
{
    return R"({"apiHost":")" + host + R"(","configKey":")" + key + R"(","eventToken":")" + token + "\"}";
}
}  // namespace

TEST(Deployment, ParsesHostPortBundleAndBitTorrentSettings)
{
    Deployment d;
    // The second argument is the folder that a relative caBundle is joined to: "ca.pem" with
    // "/etc/voxane" gives "/etc/voxane/ca.pem".
    const Outcome parsed = parseDeployment(
        doc(R"(,"caBundle":"ca.pem","bittorrent":{"listenInterfaces":"127.0.0.1:0","dht":false,"lsd":false,"upnp":false,"natpmp":false,"utp":false},"requiredFreeBytes":1000)"),
        "/etc/voxane", d);
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    EXPECT_EQ(d.apiHost, "127.0.0.1");
    EXPECT_EQ(d.apiPort, 8443);
    EXPECT_EQ(d.caBundle, "/etc/voxane/ca.pem");
    EXPECT_EQ(d.bittorrent.listenInterfaces, "127.0.0.1:0");
    // These switches are optionals. An empty optional does not equal false, so the comparison also
    // proves that the value was taken from the document and not merely left unset.
    EXPECT_EQ(d.bittorrent.dht, false);
    EXPECT_EQ(d.bittorrent.natpmp, false);
    EXPECT_EQ(d.bittorrent.utp, false);
    EXPECT_EQ(d.requiredFreeBytes, 1000u);

    // With the optional members left out, the port falls back to 443, the BitTorrent switches stay
    // empty rather than false, and requiredFreeBytes keeps its built-in default.
    Deployment plain;
    ASSERT_TRUE(
        parseDeployment(R"({"apiHost":"api.example.test","configKey":")" + key + R"(","eventToken":")" + token + "\"}",
                        "", plain)
            .ok());
    EXPECT_EQ(plain.apiPort, 443);
    EXPECT_FALSE(plain.bittorrent.dht.has_value());
    EXPECT_FALSE(plain.bittorrent.utp.has_value());
    EXPECT_EQ(plain.requiredFreeBytes, 30720975999ULL);
}

TEST(Deployment, RejectsBadDocumentsWithoutEchoingSecrets)
{
    const std::string bad[] = {
        "{",
        "[]",
        R"({"apiHost":"127.0.0.1:99999","configKey":")" + key + R"(","eventToken":")" + token + "\"}",
        R"({"apiHost":"h","configKey":"short","eventToken":")" + token + "\"}",
        R"({"apiHost":"h","configKey":")" + key + R"(","eventToken":"short"})",
        doc(R"(,"bittorrent":{"dht":"no"})"),
        doc(R"(,"requiredFreeBytes":-1)"),
        // Values that are not UTF-8 text, or no host name or address.
        withHost("api\xFF\xFE.example.test"),
        withHost("\xC0\xAE"),
        withHost(R"(\udc00api)"),
        withHost(R"(api\u0000.test)"),
        withHost("api.example.test/path"),
        withHost("user@api.example.test"),
        withHost("api example.test"),
        withHost("api..test"),
        withHost("::1"),
        withHost("[::1"),
        withHost("[not-an-address]:8443"),
        withHost(std::string(64, 'a') + ".test"),
        R"({"apiHost":"h","configKey":")" + std::string(31, 'k') + "\xFF" + R"(","eventToken":")" + token + "\"}",
        R"({"apiHost":"h","configKey":")" + key + R"(","eventToken":")" + std::string(15, 't') + "\xFF\"}",
        doc(R"(,"caBundle":"ca\udc00.pem")"),
        doc(",\"bittorrent\":{\"listenInterfaces\":\"127.0.0.1:0\xFF\"}"),
        // Nested beyond any document of ours; a million levels end as malformed, not in a crash.
        doc(",\"x\":" + std::string(64, '[') + std::string(64, ']')),
        std::string(1000000, '['),
        doc(",\"x\":" + std::string(1000000, '[') + std::string(1000000, ']')),
        // A whole document, then a zero byte and more: the file is damaged, not shorter.
        doc("") + std::string(1, '\0'),
        doc("") + std::string(1, '\0') + R"({"apiHost":"elsewhere"})",
    };
    for (const auto& text : bad) {
        Deployment d;
        const Outcome parsed = parseDeployment(text, "", d);
        // Some of these texts are a million bytes or more, so a failure prints just the first 120.
        EXPECT_FALSE(parsed.ok()) << text.substr(0, 120);
        const std::string& error = parsed.reason();
        EXPECT_FALSE(error.empty());
        // Most of these documents carry the full key or token, and a reason that quoted the
        // offending text would put them into whatever shows or logs the message.
        EXPECT_EQ(error.find(key), std::string::npos);
        EXPECT_EQ(error.find(token), std::string::npos);
    }
}

TEST(Deployment, TakesHostNamesAndAddressesWithOrWithoutAPort)
{
    // The brackets of an IPv6 address stay part of the host, and a port is split off only behind
    // them: "[::1]:8443" gives "[::1]" and 8443, not a cut at the first colon. Without a port the
    // result is 443, and 65535 is the highest that fits in 16 bits.
    const struct {
        std::string text;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"api.example.test", "api.example.test", 443},
        {"api-1.example_test.org:8443", "api-1.example_test.org", 8443},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"[::1]", "[::1]", 443},
        {"[::1]:8443", "[::1]", 8443},
        {"[2001:db8::7]:65535", "[2001:db8::7]", 65535},
        {"localhost", "localhost", 443},
    };
    for (const auto& c : cases) {
        Deployment d;
        const Outcome parsed = parseDeployment(withHost(c.text), "", d);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.reason();
        EXPECT_EQ(d.apiHost, c.host);
        EXPECT_EQ(d.apiPort, c.port);
    }
}

// Reading the file: a caBundle that is not there (or not a file) ends with a message before
// anything runs, as do the checks of the document itself.
class DeploymentFile : public Sandbox {
protected:
    // The variable belongs to the whole process. Left set, it would keep naming this test's file
    // to the tests that run afterwards.
    void TearDown() override
    {
        ::unsetenv("VOXANE_DEPLOYMENT");
        Sandbox::TearDown();
    }

    // True when it loaded; error gets why not.
    bool load(const std::string& json, std::string& error)
    {
        // Each call overwrites the same file and names it through the variable, so the search
        // order plays no part and one test can load several documents in turn.
        writeFile(dir() / "deployment.json", json);
        ::setenv("VOXANE_DEPLOYMENT", (dir() / "deployment.json").c_str(), 1);
        const Outcome loaded = loadDeployment();
        error = loaded.reason();
        return loaded.ok();
    }
};

TEST_F(DeploymentFile, NeedsAnExistingCaBundle)
{
    std::string error;
    // A first line is enough: the load checks that the bundle is a readable file, not that it
    // holds a usable certificate.
    writeFile(dir() / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
    ASSERT_TRUE(load(doc(R"(,"caBundle":"ca.pem")"), error)) << error;
    EXPECT_EQ(deployment().caBundle, (dir() / "ca.pem").string());

    EXPECT_FALSE(load(doc(R"(,"caBundle":"missing.pem")"), error));
    EXPECT_NE(error.find("caBundle " + (dir() / "missing.pem").string() + " is not a readable file"), std::string::npos)
        << error;
    // A folder exists under that name, so a check for mere existence would let it pass.
    std::filesystem::create_directory(dir() / "folder.pem");
    EXPECT_FALSE(load(doc(R"(,"caBundle":"folder.pem")"), error));
    EXPECT_NE(error.find("folder.pem is not a readable file"), std::string::npos) << error;

    // A fault in the document itself reaches the caller of loadDeployment with the parser's
    // reason, just as a missing bundle does.
    EXPECT_FALSE(load(withHost("\xFF\xFE"), error));
    EXPECT_NE(error.find("apiHost is not valid UTF-8 text"), std::string::npos) << error;
}

// What is no regular file ends as a file that cannot be read, at once and within bounds: a FIFO
// without a writer, /dev/zero (endless), a folder.
TEST_F(DeploymentFile, OnlyARegularFileIsRead)
{
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // loader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir() / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_directory(dir() / "folder.json");
    for (const std::string& path :
         {(dir() / "fifo.json").string(), std::string("/dev/zero"), (dir() / "folder.json").string()}) {
        ::setenv("VOXANE_DEPLOYMENT", path.c_str(), 1);
        const Outcome loaded = loadDeployment();
        EXPECT_FALSE(loaded.ok()) << path;
        EXPECT_EQ(loaded.reason(), "cannot read the deployment file " + path + ": it is not a regular file");
    }
    // The note is 17 MiB (17 << 20 bytes) inside otherwise well-formed JSON, so the size alone is
    // what the loader can object to.
    writeFile(dir() / "large.json", doc(R"(,"note":")" + std::string(17 << 20, 'x') + "\""));
    ::setenv("VOXANE_DEPLOYMENT", (dir() / "large.json").c_str(), 1);
    const Outcome loaded = loadDeployment();
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.reason(),
              "cannot read the deployment file " + (dir() / "large.json").string() + ": it is too large");
}

// A relative caBundle belongs beside the file itself, also when the file is reached through a
// symbolic link from another folder.
TEST_F(DeploymentFile, ARelativeCaBundleIsFoundBesideTheLinkedFile)
{
    const auto packaged = dir() / "packaged";
    std::filesystem::create_directories(packaged);
    std::filesystem::create_directories(dir() / "user");
    writeFile(packaged / "deployment.json", doc(R"(,"caBundle":"ca.pem")"));
    writeFile(packaged / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // The link's own folder, user, holds no ca.pem. Joining the name to the path as given would
    // look there and the load would fail.
    std::filesystem::create_symlink(packaged / "deployment.json", dir() / "user" / "deployment.json");
    ::setenv("VOXANE_DEPLOYMENT", (dir() / "user" / "deployment.json").c_str(), 1);
    const Outcome loaded = loadDeployment();
    ASSERT_TRUE(loaded.ok()) << loaded.reason();
    // The expected path is made canonical because the loader resolves links, and the sandbox
    // folder may itself lie behind one.
    EXPECT_EQ(deployment().caBundle, std::filesystem::canonical(packaged / "ca.pem").string());
}

TEST(Deployment, LooksInTheUserThenTheSystemThenTheBuildTree)
{
    // The four texts of env are the configuration home, the home folder, the system configuration
    // folder and the executable's folder. An empty one drops its place from the result, as the
    // last two cases show. Beside the executable the file lies directly in the folder, without a
    // voxane-downloader folder between.
    struct Case {
        const char* what;
        DeploymentSearchEnvironment env;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME set",
         {"/home/p/cfg", "/home/p", "/etc", "/opt/v/bin"},
         {"/home/p/cfg/voxane-downloader/deployment.json", "/etc/voxane-downloader/deployment.json",
          "/opt/v/bin/deployment.json"}},
        {"XDG_CONFIG_HOME unset: ~/.config",
         {"", "/home/p", "/etc", "/opt/v/bin"},
         {"/home/p/.config/voxane-downloader/deployment.json", "/etc/voxane-downloader/deployment.json",
          "/opt/v/bin/deployment.json"}},
        {"a relative XDG_CONFIG_HOME is ignored",
         {"cfg", "/home/p", "/etc", ""},
         {"/home/p/.config/voxane-downloader/deployment.json", "/etc/voxane-downloader/deployment.json"}},
        {"no home at all", {"", "", "/etc", "/b"}, {"/etc/voxane-downloader/deployment.json", "/b/deployment.json"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deploymentSearchPath(c.env), c.expected) << c.what;
}

// The user's file wins over the one beside the executable; $VOXANE_DEPLOYMENT over both.
TEST_F(DeploymentFile, LoadsTheUsersFileWhenNoneIsNamed)
{
    const auto userDir = dir() / "config" / "voxane-downloader";
    std::filesystem::create_directories(userDir);
    writeFile(userDir / "deployment.json",
              R"({"apiHost":"127.0.0.1:7001","configKey":")" + key + R"(","eventToken":")" + token + "\"}");
    // The two files differ in their port, 7001 in the user's and 8443 in the named one, which
    // shows below which of them was loaded.
    writeFile(dir() / "named.json", doc(""));

    // The optional keeps a variable that was unset apart from one set to an empty text, so that
    // each can be put back exactly.
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"VOXANE_DEPLOYMENT", "XDG_CONFIG_HOME"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::unsetenv("VOXANE_DEPLOYMENT");
    ::setenv("XDG_CONFIG_HOME", (dir() / "config").c_str(), 1);
    const Outcome loaded = loadDeployment();
    // Copied, because the second load replaces what deployment() returns.
    const Deployment fromUser = deployment();
    ::setenv("VOXANE_DEPLOYMENT", (dir() / "named.json").c_str(), 1);
    const Outcome loadedNamed = loadDeployment();
    const Deployment fromNamed = deployment();
    // The environment is restored before the first ASSERT: a failing ASSERT leaves the function at
    // once and would skip this loop.
    for (const auto& s : saved) {
        if (s.value)
            ::setenv(s.name.c_str(), s.value->c_str(), 1);
        else
            ::unsetenv(s.name.c_str());
    }

    ASSERT_TRUE(loaded.ok()) << loaded.reason();
    EXPECT_EQ(fromUser.apiPort, 7001);
    EXPECT_EQ(fromUser.sourcePath, (userDir / "deployment.json").string());
    ASSERT_TRUE(loadedNamed.ok()) << loadedNamed.reason();
    EXPECT_EQ(fromNamed.apiPort, 8443);
}

// Where no file is found, the settings built into the program are used when they are complete;
// otherwise the message names every place searched and how to provide the file. A file that is
// found but empty or unreadable is named with what is wrong with it, never parsed as nothing.
TEST_F(DeploymentFile, WithoutAUsableFileUsesCompleteBuiltInSettingsOrSaysWhereToPutOne)
{
    // Passing the sources in keeps the real environment and the machine's own /etc out of this
    // test. None of the three places searched holds a file yet. The configuration home is set, so
    // the home folder adds no place of its own.
    DeploymentSources sources;
    sources.where = {(dir() / "config").string(), dir().string(), (dir() / "etc").string(), (dir() / "bin").string()};
    const std::vector<std::string> searched = deploymentSearchPath(sources.where);
    ASSERT_EQ(searched.size(), 3u);
    Deployment complete;
    complete.apiHost = "api.example.test";
    complete.configKeyText = key;
    complete.eventToken = token;
    std::string error;
    // True when it loaded; error gets why not.
    const auto load = [&] {
        const Outcome loaded = loadDeployment(sources);
        error = loaded.reason();
        return loaded.ok();
    };

    sources.builtIn = complete;
    ASSERT_TRUE(load()) << error;
    EXPECT_EQ(deployment().apiHost, "api.example.test");
    EXPECT_EQ(deployment().apiPort, 443);
    // An empty sourcePath marks settings that came from no file.
    EXPECT_EQ(deployment().sourcePath, "");

    // Incomplete in two ways: nothing filled in at all, and every text present but the token too
    // short. The second shows that built-in values are held to the same length rule as those of a
    // file.
    for (const auto& incomplete : {Deployment{}, [&] {
                                       Deployment d = complete;
                                       d.eventToken = "short";
                                       return d;
                                   }()}) {
        sources.builtIn = incomplete;
        EXPECT_FALSE(load());
        EXPECT_NE(error.find("no deployment file was found"), std::string::npos) << error;
        for (const auto& place : searched)
            EXPECT_NE(error.find(place), std::string::npos) << place << " is not named in: " << error;
        EXPECT_NE(error.find("VOXANE_DEPLOYMENT"), std::string::npos) << error;
        EXPECT_EQ(error.find(token), std::string::npos);
    }

    // A file found in the search order wins over complete built-in settings, also when it is of no use.
    sources.builtIn = complete;
    std::filesystem::create_directories(dir() / "etc" / "voxane-downloader");
    // Index 1 is the system place, etc/voxane-downloader/deployment.json; index 0 is the user's
    // and index 2 the one beside the executable.
    const std::string systemFile = searched[1];
    writeFile(systemFile, "");
    EXPECT_FALSE(load());
    EXPECT_EQ(error, "the deployment file " + systemFile +
                         " is empty: put the publisher's deployment file in its place (see man VoxaneDownloader)");

    // A file that cannot be opened: a socket stands there (even root cannot open one), or a file
    // without read permission for anyone but root.
    std::filesystem::remove(systemFile);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the terminating zero and the path must fit into
    // sun_path together with it.
    ASSERT_LT(systemFile.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, systemFile.c_str());
    // bind creates the socket's entry in the file system, and fails if the name is taken, hence
    // the removal before it. No listen is needed, as just the kind of file matters.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(load());
    EXPECT_NE(error.find("cannot read the deployment file " + systemFile + ": "), std::string::npos) << error;
    ::close(listener);
    // Closing a bound socket leaves its entry in the folder, so it has to be removed before a
    // regular file can be written there.
    std::filesystem::remove(systemFile);
    // Root reads a file whatever its permission bits say, so this step would fail for root.
    if (::geteuid() != 0) {
        writeFile(systemFile, doc(""));
        std::filesystem::permissions(systemFile, std::filesystem::perms::none);
        EXPECT_FALSE(load());
        EXPECT_EQ(error, "cannot read the deployment file " + systemFile + ": Permission denied");
    }

    // Named by VOXANE_DEPLOYMENT but not there: that file is meant, no search happens.
    sources.named = (dir() / "missing.json").string();
    // The built-in settings are still complete at this point, yet they do not stand in for a named
    // file that is missing.
    EXPECT_FALSE(load());
    EXPECT_EQ(error, "cannot read the deployment file " + sources.named + ": No such file or directory");
}
