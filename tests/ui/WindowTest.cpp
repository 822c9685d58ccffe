// The real program under X (Xvfb in CI): started as a user would, driven with xdotool, seen with
// ImageMagick's import. Skipped where there is no display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "download/DownloadWorker.h"
#include "download/RangedDownloader.h"
#include "platform/InstallLock.h"
#include "support/FakePublisher.h"
#include "support/Nginx.h"
#include "support/RefusingPort.h"
#include "support/Wait.h"
#include "support/ZipArchive.h"
#include "ui/SplashRenderer.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string program = VOXANE_BINARY_DIR "/bin/VoxaneDownloader";
const std::filesystem::path artefacts = VOXANE_BINARY_DIR "/test-artefacts";

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The windows of one process whose title contains the text; xdotool prints one id a line.
std::vector<std::string> windowsOf(pid_t pid, const std::string& title)
{
    std::vector<std::string> ids;
    const std::string out =
        run("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '" + title + "' 2>/dev/null");
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string id = out.substr(start, end - start);
        if (!id.empty())
            ids.push_back(id);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return ids;
}

std::optional<std::string> waitForWindow(pid_t pid, const std::string& title, std::chrono::milliseconds limit = 10s)
{
    std::vector<std::string> ids;
    if (!waitFor([&] { return !(ids = windowsOf(pid, title)).empty(); }, limit, 100ms))
        return std::nullopt;
    return ids.front();
}

class WindowTest : public SplashSandbox {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr || std::string(std::getenv("DISPLAY")).empty())
            GTEST_SKIP() << "no X display (scripts/test runs these under xvfb-run)";
        SplashSandbox::SetUp();
        // Window tests share one screen and click at screen positions: one at a time.
        lockFd_ = ::open(VOXANE_BINARY_DIR "/window-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);
        holdDisplay();

        // A loopback port on which nothing listens: the configuration request is refused, and
        // the window keeps its loading display.
        portHolder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(portHolder_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(portHolder_, reinterpret_cast<sockaddr*>(&address), &length);
        writeFile(dir() / "deployment.json",
                  R"({"apiHost":"127.0.0.1:)" + std::to_string(ntohs(address.sin_port)) +
                      R"(","configKey":"0123456789abcdef0123456789abcdef","eventToken":"0123456789abcdef"})");
        std::filesystem::create_directories(artefacts);
        std::filesystem::create_directories(dir() / "bin");
        writeFile(dir() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedLog().string() + "'\n");
        std::filesystem::permissions(dir() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    }

    std::filesystem::path configHome() const { return dir() / "config"; }
    std::filesystem::path preferencesFile() const { return configHome() / "voxane-downloader" / "preferences.json"; }
    // What the program asked the desktop to open, one URL a line.
    std::filesystem::path openedLog() const { return dir() / "opened.log"; }
    std::vector<std::string> opened() const
    {
        std::vector<std::string> lines;
        std::error_code ec;
        if (!std::filesystem::exists(openedLog(), ec))
            return lines;
        const std::string text = readFile(openedLog());
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    void TearDown() override
    {
        for (pid_t pid : std::vector<pid_t>(children_)) {
            ::kill(pid, SIGKILL);
            waitForExit(pid, 5s);
        }
        if (displayHolder_ > 0) {
            ::kill(displayHolder_, SIGKILL);
            ::waitpid(displayHolder_, nullptr, 0);
        }
        if (portHolder_ >= 0)
            ::close(portHolder_);
        if (lockFd_ >= 0)
            ::close(lockFd_);
        if (!IsSkipped())
            SplashSandbox::TearDown();
    }

    // A bare X server resets itself whenever its last client leaves and refuses connections for
    // a moment while it does; a program started then fails to open the display. An idle client
    // kept connected for the whole test stops those resets. It may itself meet a reset on its way
    // in, so it is started again (a few times) when it does not stay.
    void holdDisplay()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            char name[] = "xdotool", sleep[] = "sleep", seconds[] = "600";
            char* argv[] = {name, sleep, seconds, nullptr};
            if (::posix_spawnp(&displayHolder_, "xdotool", nullptr, nullptr, argv, environ) != 0) {
                displayHolder_ = -1;
                return;
            }
            // Whether it stays is all there is to see: a holder that could not connect ends at once.
            std::this_thread::sleep_for(200ms);
            if (::waitpid(displayHolder_, nullptr, WNOHANG) == 0)
                return;
            displayHolder_ = -1;
        }
    }

    // The exit status, or nullopt when the process is still running after the limit.
    std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit)
    {
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 20ms))
            return std::nullopt;
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The program started as from a shell in workingDir (the test's own folder when empty), with
    // the options and the environment entries ("NAME=value") given.
    pid_t start(const std::filesystem::path& workingDir = {}, std::vector<std::string> options = {},
                const std::vector<std::string>& extraEnv = {})
    {
        // The program's own environment: its deployment, a home and a runtime folder of this test's
        // own (so that its folder dialog and its single-copy socket meet only this test's) and the
        // real display.
        // Its preferences go to a configuration folder of this test's own, and a folder it shows
        // is handed to a recording stand-in for xdg-open (the desktop's opener) instead of a file
        // manager.
        const char* searchPath = std::getenv("PATH");
        std::filesystem::create_directories(home());
        std::vector<std::string> env = {"VOXANE_DEPLOYMENT=" + (dir() / "deployment.json").string(),
                                        "XDG_RUNTIME_DIR=" + dir().string(), "XDG_CONFIG_HOME=" + configHome().string(),
                                        "PATH=" + (dir() / "bin").string() + ":" +
                                            (searchPath ? searchPath : "/usr/bin:/bin")};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        auto overridden = [&](const std::string& entry) {
            return std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& extra) {
                return entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
            });
        };
        if (!overridden("HOME="))
            env.push_back("HOME=" + home().string());
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!overridden(entry) && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                entry.rfind("VOXANE_DEPLOYMENT=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("PATH=", 0) != 0 && entry.rfind("HOME=", 0) != 0)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        options.insert(options.begin(), program);
        std::vector<char*> argv;
        for (std::string& option : options)
            argv.push_back(option.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (!workingDir.empty())
            ::posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        children_.push_back(pid);
        return pid;
    }

    // The window's position on the screen; x is negative when it is not known.
    static std::pair<int, int> origin(const std::string& window)
    {
        const auto geometry = run("xdotool getwindowgeometry --shell " + window);
        int x = -1, y = -1;
        if (const auto at = geometry.find("X="); at != std::string::npos)
            std::sscanf(geometry.c_str() + at, "X=%d\nY=%d", &x, &y);
        return {x, y};
    }

    // The screen, kept in artefacts/shot. The fade-in and the drawing after a box has gone take
    // their time on a loaded machine: the screen is taken again until it shows what ready looks
    // for (at most 10 s), and then judged.
    static QImage screenWhen(const std::string& shot, const std::function<bool(const QImage&)>& ready)
    {
        const std::string path = (artefacts / shot).string();
        QImage screen;
        waitFor(
            [&] {
                run("import -window root " + path);
                screen = QImage(QString::fromStdString(path));
                return !screen.isNull() && ready(screen);
            },
            10s, 200ms);
        return screen;
    }

    // The startup worker reports the refused configuration request with a message box, after its
    // start pause and the refused connection: wait for it and answer it, so that the splash can be
    // used again (a modal box takes the clicks meant for the splash).
    static bool dismissErrorBox(pid_t pid)
    {
        const auto box = waitForWindow(pid, "^Error$", 30s);
        if (!box)
            return false;
        return waitFor(
            [&] {
                if (windowsOf(pid, "^Error$").empty())
                    return true;
                run("xdotool windowfocus --sync " + *box + " key --clearmodifiers Return 2>/dev/null");
                return false;
            },
            10s, 200ms);
    }

    // xdotool's --sync waits for the pointer to move, for ever when it is already there (as after
    // a click on the same button of an earlier window at the same place): move away first.
    static void clickCloseButton(const std::string& window)
    {
        run("xdotool mousemove --window " + window + " 300 200 mousemove --sync --window " + window +
            " 555 15 click 1 2>/dev/null");
    }

    // The menu's window title in either language.
    static constexpr const char* menuTitle = "^(選單|Menu)$";

    // Opens the splash's menu with a right click at a point of the window (or with keys, such as
    // "shift+F10") and returns the menu's window. The pointer then moves off the menu, so that no
    // entry is drawn highlighted.
    static std::optional<std::string> openMenu(pid_t pid, const std::string& window, const std::string& keys = {})
    {
        run("xdotool mousemove --window " + window + " 300 200 mousemove --sync --window " + window + " 310 150");
        if (keys.empty())
            run("xdotool click 3 2>/dev/null");
        else
            run("xdotool windowfocus --sync " + window + " key --clearmodifiers " + keys + " 2>/dev/null");
        const auto menu = waitForWindow(pid, menuTitle, 5s);
        if (menu)
            run("xdotool mousemove --window " + window + " 20 20 2>/dev/null");
        return menu;
    }

    // Walks the open menu with keys (Down skips disabled entries, Right opens a submenu at its
    // first entry) and waits for it to close.
    static bool chooseWithKeys(pid_t pid, const std::string& keys)
    {
        run("xdotool key --clearmodifiers " + keys + " 2>/dev/null");
        return waitFor([&] { return windowsOf(pid, menuTitle).empty(); }, 5s, 50ms);
    }

    // The menu's entries as drawn, top to bottom: true for an entry in the text colour, false for a
    // greyed (disabled) one. Each entry is a band of rows with ink; the separators are thinner
    // than any text and are left out. The screen is kept in artefacts/shot.
    static std::vector<bool> menuEntries(const std::string& menu, const std::string& shot)
    {
        const auto geometry = run("xdotool getwindowgeometry --shell " + menu);
        int x = -1, y = -1, width = 0, height = 0;
        if (const auto at = geometry.find("X="); at != std::string::npos)
            std::sscanf(geometry.c_str() + at, "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &width, &height);
        const std::string path = (artefacts / shot).string();
        run("import -window root " + path);
        const QImage screen(QString::fromStdString(path));
        std::vector<bool> entries;
        if (screen.isNull() || x < 0 || width < 20 || height < 20)
            return entries;
        int bandStart = -1, darkest = 255;
        for (int row = y + 3; row <= y + height - 3; ++row) {
            int rowDarkest = 255;
            for (int column = x + 4; column < x + width - 4; ++column)
                rowDarkest = std::min(rowDarkest, qGray(screen.pixel(column, row)));
            const bool ink = rowDarkest < 200 && row < y + height - 3;
            if (ink && bandStart < 0) {
                bandStart = row;
                darkest = rowDarkest;
            } else if (ink) {
                darkest = std::min(darkest, rowDarkest);
            } else if (bandStart >= 0) {
                if (row - bandStart >= 5)
                    entries.push_back(darkest < 100);
                bandStart = -1;
            }
        }
        return entries;
    }

    // The window's size.
    static std::pair<int, int> size(const std::string& window)
    {
        const auto geometry = run("xdotool getwindowgeometry --shell " + window);
        int width = 0, height = 0;
        if (const auto at = geometry.find("WIDTH="); at != std::string::npos)
            std::sscanf(geometry.c_str() + at, "WIDTH=%d\nHEIGHT=%d", &width, &height);
        return {width, height};
    }

    // A home folder of the test's own: the folder dialog starts in it.
    std::filesystem::path home() const { return dir() / "home"; }

private:
    int lockFd_ = -1;
    int portHolder_ = -1;
    pid_t displayHolder_ = -1;
    std::vector<pid_t> children_;
};

// After the box for the refused configuration request, the splash does not pretend to load: its
// panel says what happened and counts down to the next attempt, the busy block gone. The About box
// opens centred on it; Tab reaches the buttons with a focus mark, and Enter on the close button
// closes with code 0.
TEST_F(WindowTest, AfterTheErrorBoxThePanelSaysWhatHappenedAndTheKeyboardReachesTheButtons)
{
    const pid_t pid = start();
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";

    ASSERT_TRUE(dismissErrorBox(pid)) << "the refused configuration request was not reported";
    const auto [x, y] = origin(*window);
    ASSERT_GE(x, 0);
    const QColor white(255, 255, 255), track(177, 177, 177);
    // Three lines of text (what happened, in two, and the countdown), and the track empty.
    const QImage screen = screenWhen("splash-configuration-retry.png", [&](const QImage& shown) {
        return near(shown.pixel(x + 300, y + 300), white, 3) && near(shown.pixel(x + 50, y + 380), track, 3) &&
               hasInk(shown, QRect(x + 200, y + 312, 100, 16), white) &&
               hasInk(shown, QRect(x + 10, y + 352, 100, 16), white);
    });
    ASSERT_FALSE(screen.isNull());
    EXPECT_TRUE(near(screen.pixel(x + 50, y + 380), track, 3));            // no busy block on the track
    EXPECT_TRUE(hasInk(screen, QRect(x + 200, y + 312, 100, 16), white));  // what happened ...
    EXPECT_TRUE(hasInk(screen, QRect(x + 10, y + 352, 100, 16), white));   // ... and the countdown

    // Alt + "/" opens the About box, centred on the splash.
    run("xdotool windowfocus --sync " + *window + " key alt+slash 2>/dev/null");
    const auto about = waitForWindow(pid, "nuvexalauncher", 5s);
    ASSERT_TRUE(about) << "Alt+/ did not open the About box";
    run("import -window root " + (artefacts / "splash-about.png").string());
    const auto [aboutX, aboutY] = origin(*about);
    const auto [aboutWidth, aboutHeight] = size(*about);
    EXPECT_NEAR(aboutX + aboutWidth / 2, x + 300, 20);
    EXPECT_NEAR(aboutY + aboutHeight / 2, y + 200, 40);  // a window manager's title bar may shift it
    run("xdotool windowfocus --sync " + *about + " key Return 2>/dev/null");
    EXPECT_TRUE(waitFor([&] { return windowsOf(pid, "nuvexalauncher").empty(); }, 10s, 100ms));

    // Tab marks the minimise button, a second Tab the close button; Enter presses it.
    const QRect minimise(x + 520, y + 10, 20, 20), close(x + 550, y + 10, 20, 20);
    auto markedAt = [&](const QRect& button) {
        run("import -window root " + (artefacts / "splash-focus.png").string());
        const QImage focus(QString::fromStdString((artefacts / "splash-focus.png").string()));
        return !focus.isNull() && near(focus.pixel(button.left() - 2, button.center().y()), white, 10);
    };
    run("xdotool windowfocus --sync " + *window + " key --clearmodifiers Tab 2>/dev/null");
    EXPECT_TRUE(waitFor([&] { return markedAt(minimise) && !markedAt(close); }, 5s, 200ms));
    run("xdotool windowfocus --sync " + *window + " key --clearmodifiers Tab 2>/dev/null");
    EXPECT_TRUE(waitFor([&] { return markedAt(close) && !markedAt(minimise); }, 5s, 200ms));
    run("xdotool windowfocus --sync " + *window + " key --clearmodifiers Return 2>/dev/null");
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// The menu opens with a right click anywhere on the splash and with Shift+F10. While the
// configuration is still missing, only the download limit and About apply: the other entries are
// there, greyed.
TEST_F(WindowTest, MenuOpensWithARightClickOrShiftF10AndGreysWhatDoesNotApplyYet)
{
    const pid_t pid = start();
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(dismissErrorBox(pid)) << "the refused configuration request was not reported";

    const auto menu = openMenu(pid, *window);
    ASSERT_TRUE(menu) << "a right click opened no menu";
    // download limit, upload limit, pause, verify, open folder, move, uninstall, language, About
    const std::vector<bool> loading = {true, false, false, false, false, false, false, true, true};
    std::vector<bool> entries;
    EXPECT_TRUE(
        waitFor([&] { return (entries = menuEntries(*menu, "splash-menu-loading.png")) == loading; }, 5s, 200ms))
        << "entries drawn: " << ::testing::PrintToString(entries);
    EXPECT_TRUE(chooseWithKeys(pid, "Escape"));

    const auto byKeys = openMenu(pid, *window, "shift+F10");
    ASSERT_TRUE(byKeys) << "Shift+F10 opened no menu";
    EXPECT_TRUE(chooseWithKeys(pid, "Escape"));

    // The menu's About is the About box.
    ASSERT_TRUE(openMenu(pid, *window));
    EXPECT_TRUE(chooseWithKeys(pid, "Up Return"));
    const auto about = waitForWindow(pid, "nuvexalauncher", 5s);
    ASSERT_TRUE(about) << "About opened no About box";
    run("xdotool windowfocus --sync " + *about + " key Return 2>/dev/null");
    EXPECT_TRUE(waitFor([&] { return windowsOf(pid, "nuvexalauncher").empty(); }, 10s, 100ms));

    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// A limit chosen in the menu is written to the preferences file at once, and read at the next
// start: the second run keeps the upload limit it read when it writes the player's new download
// limit. A damaged file is left as it is (the limits stay unlimited) until the player chooses.
TEST_F(WindowTest, LimitChoicesAreRememberedInThePreferencesFile)
{
    std::filesystem::create_directories(preferencesFile().parent_path());
    writeFile(preferencesFile(), "{\"downloadRateLimit\": 1048576,");
    const pid_t pid = start();
    auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(dismissErrorBox(pid));
    ASSERT_TRUE(openMenu(pid, *window));
    EXPECT_EQ(readFile(preferencesFile()), "{\"downloadRateLimit\": 1048576,");  // read, not rewritten
    ASSERT_TRUE(chooseWithKeys(pid, "Down Right Down Return"));                  // download limit: 1 MB/s
    EXPECT_TRUE(waitFor(
        [&] { return readFile(preferencesFile()) == "{\"downloadRateLimit\":1048576,\"uploadRateLimit\":0}\n"; }, 5s))
        << readFile(preferencesFile());
    clickCloseButton(*window);
    ASSERT_EQ(waitForExit(pid, 10s), 0);

    writeFile(preferencesFile(), "{\"downloadRateLimit\":1048576,\"uploadRateLimit\":777777}");
    const pid_t second = start();
    window = waitForWindow(second, "LumoraOnline");
    ASSERT_TRUE(window);
    ASSERT_TRUE(dismissErrorBox(second));
    ASSERT_TRUE(openMenu(second, *window));
    ASSERT_TRUE(chooseWithKeys(second, "Down Right Down Down Return"));  // download limit: 5 MB/s
    EXPECT_TRUE(waitFor(
        [&] { return readFile(preferencesFile()) == "{\"downloadRateLimit\":5242880,\"uploadRateLimit\":777777}\n"; },
        5s))
        << readFile(preferencesFile());
    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(second, 10s), 0);
}

// The locale decides the language until the player chooses one in the menu: the choice changes the
// window at once, is written to the preferences file and holds at the next start, over the locale;
// --lang holds over both. (Titles are read whole: xdotool's search does not match a Chinese one
// under a locale whose characters are not those of the title's.)
TEST_F(WindowTest, TheLanguageChosenInTheMenuIsRememberedOverTheLocale)
{
    const auto titled = [](const std::string& window, const std::string& title) {
        return waitFor([&] { return run("xdotool getwindowname " + window + " 2>/dev/null") == title + "\n"; }, 5s,
                       100ms);
    };
    const pid_t pid = start({}, {}, {"LANG=de_DE.UTF-8"});
    auto window = waitForWindow(pid, "^LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    EXPECT_TRUE(titled(*window, "LumoraOnline Downloader"));
    ASSERT_TRUE(dismissErrorBox(pid));
    ASSERT_TRUE(openMenu(pid, *window));
    ASSERT_TRUE(chooseWithKeys(pid, "Down Down Right Return"));  // Language: 繁體中文
    EXPECT_TRUE(titled(*window, "LumoraOnline下載器")) << "the title did not change";
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(preferencesFile()) ==
                   "{\"downloadRateLimit\":0,\"uploadRateLimit\":0,\"language\":\"zh_TW\"}\n";
        },
        5s))
        << readFile(preferencesFile());
    clickCloseButton(*window);
    ASSERT_EQ(waitForExit(pid, 10s), 0);

    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string title;
    };
    for (const Case& c : {Case{"remembered", {}, "LumoraOnline下載器"},
                          Case{"--lang over it", {"--lang", "en"}, "LumoraOnline Downloader"}}) {
        SCOPED_TRACE(c.what);
        const pid_t next = start({}, c.options, {"LANG=de_DE.UTF-8"});
        window = waitForWindow(next, "^LumoraOnline");
        ASSERT_TRUE(window);
        EXPECT_TRUE(titled(*window, c.title));
        ASSERT_TRUE(dismissErrorBox(next));
        clickCloseButton(*window);
        EXPECT_EQ(waitForExit(next, 10s), 0);
    }
}

TEST_F(WindowTest, NewerCopyClosesTheRunningOne)
{
    const pid_t first = start();
    ASSERT_TRUE(waitForWindow(first, "LumoraOnline"));

    const pid_t second = start();
    EXPECT_EQ(waitForExit(first, 10s), 0);  // closed as by its close button, no download running
    const auto window = waitForWindow(second, "LumoraOnline");
    ASSERT_TRUE(window);
    EXPECT_FALSE(waitForExit(second, 0ms));  // the newer copy did not wait and stays

    ASSERT_TRUE(dismissErrorBox(second)) << "the refused configuration request was not reported";
    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(second, 10s), 0);
}

TEST_F(WindowTest, UnusableDeploymentIsExplainedAndEndsWithCodeTwo)
{
    writeFile(dir() / "deployment.json", R"({"apiHost":"127.0.0.1:1","configKey":"short","eventToken":"short"})");
    const pid_t pid = start();
    const auto box = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(box) << "no message box appeared";
    run("import -window root " + (artefacts / "deployment-error.png").string());
    EXPECT_FALSE(waitForExit(pid, 0ms));  // waits for the user
    run("xdotool windowfocus --sync " + *box + " key Return 2>/dev/null");
    EXPECT_EQ(waitForExit(pid, 10s), 2);
}

// A copy of DejaVu Sans whose line is taller (ascent and descent as large as those of the CJK
// faces many desktops have), for a fontconfig of the test's own in which it and the CJK face are
// the only fonts. Empty when DejaVu Sans is not installed.
std::string writeTallFontConfig(const std::filesystem::path& folder)
{
    const std::filesystem::path original = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::error_code ec;
    if (!std::filesystem::exists(original, ec))
        return {};
    std::string font;
    {
        std::ifstream in(original, std::ios::binary);
        font.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto u16 = [&](size_t at) {
        return static_cast<unsigned>(static_cast<uint8_t>(font[at]) << 8 | static_cast<uint8_t>(font[at + 1]));
    };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    auto put = [&](size_t at, int value) {
        font[at] = static_cast<char>((value >> 8) & 0xFF);
        font[at + 1] = static_cast<char>(value & 0xFF);
    };
    // 2048 units to the em: 2400 above and 700 below the baseline give a line of 1.51 em, 16 pixels at 8 points.
    for (unsigned table = 0; table < u16(4); ++table) {
        const size_t record = 12 + 16 * table;
        const std::string tag = font.substr(record, 4);
        const size_t at = u32(record + 8);
        if (tag == "hhea") {
            put(at + 4, 2400);
            put(at + 6, -700);
        } else if (tag == "OS/2") {
            put(at + 68, 2400);
            put(at + 70, -700);
            put(at + 74, 2400);
            put(at + 76, 700);
        }
    }
    std::filesystem::create_directories(folder / "fonts");
    std::ofstream(folder / "fonts" / "DejaVuSans.ttf", std::ios::binary) << font;
    const auto config = folder / "fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n<dir>"
                          << (folder / "fonts").string()
                          << "</dir>\n<dir>/usr/share/fonts/truetype/wqy</dir>\n<cachedir>"
                          << (folder / "cache").string() << "</cachedir>\n</fontconfig>\n";
    return config.string();
}

// The version label stays wholly inside the window when the fonts' lines are taller than the
// 13 pixels between its place and the window's bottom edge: it moves up just that far.
TEST_F(WindowTest, VersionLabelIsWhollyInsideTheWindowWithTallerFonts)
{
    const std::string fonts = writeTallFontConfig(dir() / "tall-fonts");
    if (fonts.empty())
        GTEST_SKIP() << "DejaVu Sans is not installed";
    const pid_t pid = start({}, {}, {"FONTCONFIG_FILE=" + fonts});
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(dismissErrorBox(pid)) << "the refused configuration request was not reported";
    const auto [x, y] = origin(*window);
    ASSERT_GE(x, 0);
    const std::string shot = "version-label-tall-fonts.png";
    const QColor white(255, 255, 255);
    const QRect label(x + 480, y + 370, 110, 30);  // right of the percentage, below the track
    const QImage screen = screenWhen(shot, [&](const QImage& shown) {
        return near(shown.pixel(x + 300, y + 300), white, 3) &&
               hasInk(shown, QRect(label.x(), y + 387, label.width(), 13), white);
    });
    ASSERT_FALSE(screen.isNull());
    // Below the panel (y + 395 on) the picture shows. Its last two rows under the label are the
    // picture's own: no glyph runs into the window's bottom edge.
    const QImage picture(QStringLiteral(VOXANE_SOURCE_DIR "/src/ui/resources/images/background.jpg"));
    ASSERT_EQ(picture.size(), QSize(600, 400));
    int touched = 0;
    for (int row = 398; row < 400; ++row)
        for (int column = label.left() - x; column <= label.right() - x; ++column)
            touched += near(screen.pixel(x + column, y + row), picture.pixel(column, row), 24) ? 0 : 1;
    EXPECT_EQ(touched, 0) << "the label reaches the window's bottom edge in artefacts/" << shot;
    // The label itself is there, on the panel below the track.
    EXPECT_TRUE(hasInk(screen, QRect(label.x(), y + 386, label.width(), 9), white)) << shot;

    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// Started from the desktop entry, in the home folder: the daily log of the refused configuration
// request goes to the state folder and the home folder's top level gains nothing visible.
TEST_F(WindowTest, FromTheDesktopLeavesTheHomeFolderAsItWas)
{
    const auto home = dir() / "home";
    std::filesystem::create_directories(home);
    writeFile(home / "notes.txt", "the player's own");
    const pid_t pid = start(home, {"--from-desktop"}, {"HOME=" + home.string(), "XDG_STATE_HOME="});
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(dismissErrorBox(pid)) << "the refused configuration request was not reported";
    const auto state = home / ".local" / "state" / "voxane-downloader";
    auto logs = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& item : std::filesystem::directory_iterator(state, ec))
            if (item.path().filename().string().rfind("log_", 0) == 0)
                names.push_back(item.path().filename().string());
        return names;
    };
    EXPECT_TRUE(waitFor([&] { return !logs().empty(); }, 10s, 100ms)) << "no daily log in " << state;
    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
    std::vector<std::string> visible;
    for (const auto& item : std::filesystem::directory_iterator(home))
        if (item.path().filename().string().front() != '.')
            visible.push_back(item.path().filename().string());
    EXPECT_EQ(visible, std::vector<std::string>{"notes.txt"});
}

// Content of deterministic bytes that do not compress.
std::string makeContent(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// The program against a publisher in this process and real nginx as its CDN, run in a fresh
// folder of its own, installing into another.
class WindowInstallTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        if (IsSkipped())
            return;
        if (!Nginx::available())
            GTEST_SKIP() << Nginx::binary << " is not installed (scripts/setup installs nginx-light)";
        namespace fs = std::filesystem;
        fs::create_directories(runDir());
        fs::create_directories(gameDir());
        fs::create_directories(dir() / "cdn");
        writeFile(dir() / "deployment.json", publisher.deploymentFile());
    }

    std::filesystem::path runDir() const { return dir() / "run"; }
    std::filesystem::path gameDir() const { return gameDir_.empty() ? dir() / "game" : gameDir_; }
    // Where the test expects the game to go, when not in gameDir's default.
    void installInto(const std::filesystem::path& folder) { gameDir_ = folder; }
    std::filesystem::path settingsFile() const { return runDir() / "VOXANE.ini"; }

    void addArchive(const std::string& name, const ZipFiles& files)
    {
        ASSERT_TRUE(makeZipArchive(dir() / "cdn" / name, files));
        archives_.emplace_back(name, files);
    }

    // Serves the archives (at most rate bytes a second per connection when given) and names them
    // in the configuration.
    std::unique_ptr<Nginx> serve(const std::string& limitRate = {})
    {
        const auto& ca = TestCa::instance();
        auto cdn = std::make_unique<Nginx>(Nginx::Options{dir() / "cdn", dir() / ("nginx" + std::to_string(++cdns_)),
                                                          true, ca.certPath, ca.keyPath, limitRate});
        std::string error;
        EXPECT_TRUE(cdn->start(&error)) << error;
        std::string urls;
        for (const auto& [name, files] : archives_)
            urls += (urls.empty() ? "\"" : ",\"") + cdn->url("/" + name) + "\"";
        lastConfig_ = R"({"mode":"cdn","url":[)" + urls + "]}";
        publisher.setConfig(lastConfig_);
        return cdn;
    }

    std::string settings() const
    {
        std::error_code ec;
        return std::filesystem::exists(settingsFile(), ec) ? readFile(settingsFile()) : std::string();
    }

    // The settings file of a finished installation into gameDir.
    std::string completeSettings() const
    {
        std::string names;
        for (const auto& [name, files] : archives_)
            names += (names.empty() ? "\"" : ",\"") + name + "\"";
        return R"({"downloadMode":1,"dir":")" + gameDir().string() + R"(","dcomplete":[)" + names + "]}";
    }

    void expectInstalled()
    {
        for (const auto& [name, files] : archives_) {
            EXPECT_FALSE(std::filesystem::exists(gameDir() / name)) << name;
            for (const auto& [entry, content] : files)
                EXPECT_TRUE(readFile(gameDir() / entry) == content) << entry;
        }
    }

    // Types a folder into the name field of the folder dialog titled `title` and accepts it (a
    // completion list may take the first Return; a further one accepts).
    static bool typeIntoDialog(pid_t pid, const std::string& title, const std::filesystem::path& folder)
    {
        const auto dialog = waitForWindow(pid, title, 10s);
        if (!dialog)
            return false;
        run("xdotool windowfocus --sync " + *dialog + " key --clearmodifiers ctrl+a 2>/dev/null");
        run("xdotool type --delay 2 '" + folder.string() + "' 2>/dev/null");
        for (int i = 0; i < 3 && !windowsOf(pid, title).empty(); ++i) {
            run("xdotool windowfocus --sync " + *dialog + " key --clearmodifiers Return 2>/dev/null");
            waitFor([&] { return windowsOf(pid, title).empty(); }, 1500ms);
        }
        return windowsOf(pid, title).empty();
    }

    // The configuration the last serve() gave the publisher.
    const std::string& lastConfig() const { return lastConfig_; }

    FakePublisher publisher;

private:
    std::vector<std::pair<std::string, ZipFiles>> archives_;
    int cdns_ = 0;
    std::filesystem::path gameDir_;
    std::string lastConfig_;
};

// A first run as a new player makes it, with Enter alone: Yes to the folder question, then the
// dialog's proposal, a new folder VOXANE in ~/Games (both made): the archives arrive, are unpacked
// and recorded, and the window shows the finished display. The dialog speaks the program's
// language (its screenshot is kept).
TEST_F(WindowInstallTest, FirstRunWithEnterAloneInstallsIntoGamesVoxane)
{
    addArchive("VoxaneData1.zip", {{"Voxane/Data/a.bin", makeContent(700'000, 1)}, {"Voxane/README.txt", "VOXANE\n"}});
    addArchive("VoxaneData2.zip", {{"Voxane/Data/b.bin", makeContent(1'200'000, 2)}});
    installInto(home() / "Games" / "VOXANE");
    const auto cdn = serve();
    const pid_t pid = start(runDir());
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";

    const auto question = waitForWindow(pid, "安裝路徑選擇", 15s);
    ASSERT_TRUE(question) << "the folder question did not appear";
    run("import -window root " + (artefacts / "splash-folder-question.png").string());
    run("xdotool windowfocus --sync " + *question + " key --clearmodifiers Return 2>/dev/null");

    const auto dialog = waitForWindow(pid, "請選擇下載安裝路徑", 10s);
    ASSERT_TRUE(dialog) << "the folder dialog did not appear";
    EXPECT_TRUE(windowsOf(pid, "安裝路徑選擇").empty());
    EXPECT_TRUE(std::filesystem::is_directory(home() / "Games"));
    // The dialog's own labels and buttons are drawn once it has settled; it is kept as it shows.
    std::this_thread::sleep_for(1s);  // nothing to wait for: the screenshot shows the settled dialog
    run("import -window root " + (artefacts / "splash-folder-dialog.png").string());
    run("xdotool windowfocus --sync " + *dialog + " key --clearmodifiers Return 2>/dev/null");
    ASSERT_TRUE(waitFor([&] { return windowsOf(pid, "請選擇下載安裝路徑").empty(); }, 10s, 100ms))
        << "the folder dialog did not accept the proposed folder";
    EXPECT_TRUE(windowsOf(pid, "Error").empty()) << "a box refused the folder";

    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 40s)) << settings();
    expectInstalled();

    // The finished display: the bar full, 100 % and the completion text on the panel.
    const std::string shot = (artefacts / "splash-done.png").string();
    QImage screen;
    const auto [x, y] = origin(*window);
    ASSERT_GE(x, 0);
    const QColor block(88, 88, 88);
    const bool full = waitFor(
        [&] {
            run("import -window root " + shot);
            screen = QImage(QString::fromStdString(shot));
            return !screen.isNull() && near(screen.pixel(x + 20, y + 380), block, 3) &&
                   near(screen.pixel(x + 300, y + 380), block, 3) && near(screen.pixel(x + 540, y + 380), block, 3);
        },
        15s, 200ms);
    EXPECT_TRUE(full) << "the bar is not full in " << shot;
    EXPECT_FALSE(waitForExit(pid, 0ms));  // the window stays until the player closes it

    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// A typed folder: the home folder itself is not filled before the player has seen the question
// that names it (No goes back to the dialog); a typed folder that does not exist yet is made and
// used.
TEST_F(WindowInstallTest, ATypedNewFolderIsMadeAndTheHomeFolderNeedsThePlayersWord)
{
    addArchive("VoxaneData1.zip", {{"Voxane/Data/a.bin", makeContent(300'000, 9)}});
    const auto fresh = dir() / "drive" / "Spiele" / "VOXANE";
    installInto(fresh);
    const auto cdn = serve();
    const pid_t pid = start(runDir());
    ASSERT_TRUE(waitForWindow(pid, "LumoraOnline")) << "no window appeared";
    const auto question = waitForWindow(pid, "安裝路徑選擇", 15s);
    ASSERT_TRUE(question) << "the folder question did not appear";
    run("xdotool windowfocus --sync " + *question + " key --clearmodifiers Return 2>/dev/null");

    auto choose = [&](const std::filesystem::path& folder) {
        return typeIntoDialog(pid, "請選擇下載安裝路徑", folder);
    };
    ASSERT_TRUE(choose(home())) << "the dialog did not take the home folder";
    const auto confirm = waitForWindow(pid, "安裝路徑確認", 10s);
    ASSERT_TRUE(confirm) << "the home folder was taken without a question";
    run("import -window root " + (artefacts / "splash-folder-confirm.png").string());
    run("xdotool windowfocus --sync " + *confirm + " key --clearmodifiers alt+n 2>/dev/null");
    ASSERT_TRUE(choose(fresh)) << "the dialog did not take a new folder";

    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 40s)) << settings();
    expectInstalled();
    // The home folder holds only the dialog's empty ~/Games.
    std::vector<std::string> inHome;
    for (const auto& entry : std::filesystem::directory_iterator(home()))
        inHome.push_back(entry.path().filename().string());
    EXPECT_EQ(inHome, std::vector<std::string>{"Games"});
    EXPECT_TRUE(std::filesystem::is_empty(home() / "Games"));
    clickCloseButton(*waitForWindow(pid, "LumoraOnline"));
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// A close during a download: the transfer stops, the process ends with code 0 within the three
// seconds it may wait for the download, the partial archive stays and is not recorded; the next
// run resumes it from the bytes on disk and completes the installation.
TEST_F(WindowInstallTest, CloseDuringADownloadEndsWithCodeZeroAndTheNextRunResumes)
{
    addArchive("VoxaneData1.zip", {{"Voxane/Data/big.bin", makeContent(3'000'000, 3)}});
    const std::string begun = R"({"downloadMode":1,"dir":")" + gameDir().string() + R"("})";
    writeFile(settingsFile(), begun);
    const auto slow = serve("300k");
    const pid_t pid = start(runDir());
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";

    const auto partial = gameDir() / archiveDownloadName("VoxaneData1.zip");
    const auto fullSize = std::filesystem::file_size(dir() / "cdn" / "VoxaneData1.zip");
    auto onDisk = [&partial] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(partial, ec);
        return ec ? 0 : size;
    };
    ASSERT_TRUE(waitFor([&] { return onDisk() > 200'000; }, 20s)) << "the download did not start";
    run("import -window root " + (artefacts / "splash-downloading.png").string());

    const auto closed = std::chrono::steady_clock::now();
    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 3500ms);
    const auto partialSize = onDisk();
    EXPECT_GT(partialSize, 0u);
    EXPECT_LT(partialSize, fullSize);
    EXPECT_EQ(settings(), begun);

    // The next run, with a fast CDN, continues the archive where the first one stopped.
    const auto fast = serve();
    const pid_t second = start(runDir());
    const auto secondWindow = waitForWindow(second, "LumoraOnline");
    ASSERT_TRUE(secondWindow);
    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 30s)) << settings();
    expectInstalled();
    const auto log = fast->accessLog();
    const std::string resumed = "GET /VoxaneData1.zip bytes=" + std::to_string(partialSize) + "-" +
                                std::to_string(fullSize) + " 206 " + std::to_string(fullSize - partialSize);
    EXPECT_NE(std::find(log.begin(), log.end(), resumed), log.end()) << "no request resumed at " << partialSize;
    clickCloseButton(*secondWindow);
    EXPECT_EQ(waitForExit(second, 10s), 0);
}

// A bad day: the publisher's API is down when the program starts and comes up 20 s later; after
// its one error box the window tries again by itself and goes on with the install. Then the CDN
// goes away in the middle of an archive: the bar keeps its place (the bytes on disk) while the
// download waits, and the install completes when the CDN is back.
TEST_F(WindowInstallTest, AnApiThatComesUpLaterAndACdnThatGoesAwayAreWaitedFor)
{
    addArchive("VoxaneData1.zip", {{"Voxane/Data/big.bin", makeContent(3'000'000, 10)}});
    writeFile(settingsFile(), R"({"downloadMode":1,"dir":")" + gameDir().string() + R"("})");
    const auto cdn = serve("300k");
    const std::string configuration = lastConfig();
    RefusingPort down;
    writeFile(dir() / "deployment.json", publisher.deploymentFile({.apiPort = down.port()}));
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start(runDir());
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(dismissErrorBox(pid)) << "the unreachable API was not reported";

    std::this_thread::sleep_until(started + 20s);  // the API is down for this long, whatever happens meanwhile
    down.release();
    FakePublisher late({}, down.port());
    late.setConfig(configuration);
    const auto partial = gameDir() / archiveDownloadName("VoxaneData1.zip");
    auto onDisk = [&partial] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(partial, ec);
        return ec ? 0 : size;
    };
    ASSERT_TRUE(waitFor([&] { return onDisk() > 1'000'000; }, 60s)) << "the install did not go on";
    EXPECT_TRUE(windowsOf(pid, "^Error$").empty()) << "a further box waits for the player";
    EXPECT_EQ(late.configRequests(), 1);

    cdn->stop();
    const auto fullSize = std::filesystem::file_size(dir() / "cdn" / "VoxaneData1.zip");
    // What arrived before the CDN went is written out as the attempt ends: the size then stands.
    auto kept = onDisk();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto before = kept;
            std::this_thread::sleep_for(300ms);
            return (kept = onDisk()) == before;
        },
        10s));
    ASSERT_LT(kept, fullSize);
    const auto [x, y] = origin(*window);
    // The bar shows the whole percent of the bytes on disk, 5.65 pixels a percent: it ends at the
    // last pixel of that length, and the one past it is the bar's empty grey.
    const int length =
        determinateBarLength(600, progressPercentOf(static_cast<int64_t>(kept), static_cast<int64_t>(fullSize)));
    ASSERT_GT(length, 20);
    const QColor block(88, 88, 88);
    const std::string shot = (artefacts / "splash-server-down.png").string();
    auto barEndsAtTheDisk = [&] {
        run("import -window root " + shot);
        const QImage screen(QString::fromStdString(shot));
        return !screen.isNull() && near(screen.pixel(x + 20, y + 380), block, 3) &&
               near(screen.pixel(x + 15 + length - 1, y + 380), block, 3) &&
               !near(screen.pixel(x + 15 + length + 1, y + 380), block, 3);
    };
    // Through the failed attempt and into the wait after it (the first pause is a second long, and
    // the attempt against a closed port ends at once): the bar holds what is on disk all along.
    const auto downSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - downSince < 3s)
        EXPECT_TRUE(barEndsAtTheDisk()) << "the bar left the " << length << " pixels of the " << kept
                                        << " bytes on disk while the server was down, see " << shot;
    EXPECT_EQ(onDisk(), kept);

    std::string error;
    ASSERT_TRUE(cdn->restart(&error)) << error;
    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 60s)) << settings();
    expectInstalled();
    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// Cancelling the folder dialog asks the folder question again; answering it No (with the button's
// Alt key) ends the program with code 0, leaving no settings file and nothing downloaded.
TEST_F(WindowInstallTest, CancelledDialogAsksAgainAndNoEndsTheProgram)
{
    addArchive("VoxaneData1.zip", {{"Voxane/a.bin", makeContent(100'000, 4)}});
    const auto cdn = serve();
    const pid_t pid = start(runDir());
    ASSERT_TRUE(waitForWindow(pid, "LumoraOnline")) << "no window appeared";

    const auto question = waitForWindow(pid, "安裝路徑選擇", 15s);
    ASSERT_TRUE(question) << "the folder question did not appear";
    run("xdotool windowfocus --sync " + *question + " key --clearmodifiers Return 2>/dev/null");
    const auto dialog = waitForWindow(pid, "請選擇下載安裝路徑", 10s);
    ASSERT_TRUE(dialog) << "the folder dialog did not appear";
    run("xdotool windowfocus --sync " + *dialog + " key --clearmodifiers Escape 2>/dev/null");

    const auto again = waitForWindow(pid, "安裝路徑選擇", 10s);
    ASSERT_TRUE(again) << "the folder question was not asked again";
    EXPECT_TRUE(windowsOf(pid, "請選擇下載安裝路徑").empty());
    run("xdotool windowfocus --sync " + *again + " key --clearmodifiers alt+n 2>/dev/null");
    EXPECT_EQ(waitForExit(pid, 10s), 0);
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    EXPECT_TRUE(std::filesystem::is_empty(gameDir()));
    EXPECT_TRUE(cdn->accessLog().empty());
}

// An install folder that another copy of the program is using: the window keeps drawing and says
// that it waits, and downloads nothing. Closed during the wait it ends at once with code 0; started
// again, it goes on as soon as the folder is free and completes the installation.
TEST_F(WindowInstallTest, WaitsForAnInstallFolderAnotherCopyUses)
{
    addArchive("VoxaneData1.zip", {{"Voxane/Data/a.bin", makeContent(300'000, 5)}});
    writeFile(settingsFile(), R"({"downloadMode":1,"dir":")" + gameDir().string() + R"("})");
    const auto cdn = serve();
    InstallLock other;
    ASSERT_EQ(other.tryHold(gameDir().string()), InstallLock::Hold::Held);

    // The waiting text is the only first line that reaches this far right: "Loading ...." and the
    // file counter end long before it.
    const QColor white(255, 255, 255);
    const std::string shot = (artefacts / "splash-folder-wait.png").string();
    auto showsTheWait = [&](const std::string& window) {
        const auto [x, y] = origin(window);
        run("import -window root " + shot);
        const QImage screen(QString::fromStdString(shot));
        return x >= 0 && !screen.isNull() && hasInk(screen, QRect(x + 220, y + 312, 100, 22), white);
    };

    const pid_t first = start(runDir());
    const auto window = waitForWindow(first, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(waitFor([&] { return showsTheWait(*window); }, 20s)) << "no waiting text in " << shot;
    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(first, 5s), 0);
    EXPECT_TRUE(cdn->accessLog().empty());

    const pid_t second = start(runDir());
    const auto secondWindow = waitForWindow(second, "LumoraOnline");
    ASSERT_TRUE(secondWindow) << "no window appeared";
    ASSERT_TRUE(waitFor([&] { return showsTheWait(*secondWindow); }, 20s)) << "no waiting text in " << shot;
    EXPECT_TRUE(cdn->accessLog().empty());
    other.release();
    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 30s)) << settings();
    expectInstalled();
    // Let go of when the delivery has ended.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(gameDir() / InstallLock::fileName); }, 10s));
    clickCloseButton(*secondWindow);
    EXPECT_EQ(waitForExit(second, 10s), 0);
}

// The menu's pause during a download: the request in flight ends (nginx logs it) and no byte
// arrives while paused; its continuation asks for the rest of the file from the bytes on disk, and
// the install ends byte-identical.
TEST_F(WindowInstallTest, MenuPausesADownloadAndItsContinuationCompletesIt)
{
    addArchive("VoxaneData1.zip", {{"Voxane/Data/big.bin", makeContent(3'000'000, 6)}});
    writeFile(settingsFile(), R"({"downloadMode":1,"dir":")" + gameDir().string() + R"("})");
    const auto cdn = serve("300k");
    const pid_t pid = start(runDir());
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    const auto partialPath = gameDir() / archiveDownloadName("VoxaneData1.zip");
    const auto fullSize = std::filesystem::file_size(dir() / "cdn" / "VoxaneData1.zip");
    auto onDisk = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(partialPath, ec);
        return ec ? 0 : size;
    };
    ASSERT_TRUE(waitFor([&] { return onDisk() > 200'000; }, 20s)) << "the download did not start";

    auto menu = openMenu(pid, *window);
    ASSERT_TRUE(menu);
    // download limit, upload limit (BitTorrent only), pause, verify (not before the end), open folder, move and
    // uninstall (not before the end), language, About
    const std::vector<bool> downloading = {true, false, true, false, true, false, false, true, true};
    std::vector<bool> entries;
    EXPECT_TRUE(waitFor([&] { return (entries = menuEntries(*menu, "splash-menu-downloading.png")) == downloading; },
                        5s, 200ms))
        << "entries drawn: " << ::testing::PrintToString(entries);
    ASSERT_TRUE(chooseWithKeys(pid, "Down Down Return"));  // 暫停下載

    // Paused: the body request has ended (probe + body logged), and the file stands still.
    ASSERT_TRUE(waitFor([&] { return cdn->accessLog().size() >= 2; }, 10s)) << "the request did not end";
    const auto partial = onDisk();
    ASSERT_LT(partial, fullSize) << "the pause came too late";
    run("import -window root " + (artefacts / "splash-paused.png").string());
    // Nothing arrives while paused (a pause of time is what this shows).
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(onDisk(), partial);
    EXPECT_EQ(cdn->accessLog().size(), 2u);
    EXPECT_FALSE(waitForExit(pid, 0ms));

    menu = openMenu(pid, *window);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(chooseWithKeys(pid, "Down Down Return"));  // 繼續下載, in the same place
    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 30s)) << settings();
    expectInstalled();
    const auto log = cdn->accessLog();
    const std::string resumed = "GET /VoxaneData1.zip bytes=" + std::to_string(partial) + "-" +
                                std::to_string(fullSize) + " 206 " + std::to_string(fullSize - partial);
    EXPECT_NE(std::find(log.begin(), log.end(), resumed), log.end()) << "no request continued at " << partial;
    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// Once the install is complete, the menu offers the verify: a deleted file is fetched again by
// range requests for its entry alone and is byte-identical, the settings file unchanged. "Open the
// install folder" hands the folder to the desktop, as the finish did.
TEST_F(WindowInstallTest, MenuVerifiesAndRepairsAndOpensTheInstallFolder)
{
    addArchive("VoxaneData1.zip", {{"Voxane/Data/a.bin", makeContent(700'000, 7)}, {"Voxane/README.txt", "VOXANE\n"}});
    addArchive("VoxaneData2.zip", {{"Voxane/Data/b.bin", makeContent(1'200'000, 8)}});
    writeFile(settingsFile(), R"({"downloadMode":1,"dir":")" + gameDir().string() + R"("})");
    const auto cdn = serve();
    const pid_t pid = start(runDir());
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 30s)) << settings();
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(gameDir() / InstallLock::fileName); }, 10s));
    ASSERT_TRUE(waitFor([&] { return opened().size() == 1; }, 10s)) << "the finish showed no folder";
    const std::string folderUrl = "file://" + gameDir().string();
    EXPECT_EQ(opened().front(), folderUrl);

    auto menu = openMenu(pid, *window);
    ASSERT_TRUE(menu);
    const std::vector<bool> installed = {true, false, false, true, true, true, true, true, true};
    std::vector<bool> entries;
    EXPECT_TRUE(
        waitFor([&] { return (entries = menuEntries(*menu, "splash-menu-installed.png")) == installed; }, 5s, 200ms))
        << "entries drawn: " << ::testing::PrintToString(entries);
    ASSERT_TRUE(chooseWithKeys(pid, "Escape"));

    std::filesystem::remove(gameDir() / "Voxane/Data/b.bin");
    const size_t requestsBefore = cdn->accessLog().size();
    menu = openMenu(pid, *window);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(chooseWithKeys(pid, "Down Down Return"));  // 檢查並修復遊戲檔案
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(gameDir() / "Voxane/Data/b.bin"); }, 30s))
        << "the deleted file was not repaired";
    expectInstalled();
    EXPECT_EQ(settings(), completeSettings());
    // Only ranges were asked for: the two directories and the one entry, never a whole archive.
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(gameDir() / InstallLock::fileName); }, 10s));
    const auto log = cdn->accessLog();
    ASSERT_GT(log.size(), requestsBefore);
    uint64_t fetched = 0;
    for (size_t i = requestsBefore; i < log.size(); ++i) {
        EXPECT_NE(log[i].find(" bytes="), std::string::npos) << log[i];
        fetched += std::stoull(log[i].substr(log[i].rfind(' ') + 1));
    }
    EXPECT_LT(fetched, 1'200'000u + 64 * 1024);
    run("import -window root " + (artefacts / "splash-repaired.png").string());

    menu = openMenu(pid, *window);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(chooseWithKeys(pid, "Down Down Down Return"));  // 開啟安裝資料夾
    ASSERT_TRUE(waitFor([&] { return opened().size() == 2; }, 10s)) << "the folder was not shown";
    EXPECT_EQ(opened().back(), folderUrl);

    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
}

// Once the install is complete, the menu moves it: the folder dialog names the new place, the game
// goes there whole with VOXANE.ini following, and a box says where. Then the menu uninstalls it
// after a Yes: the game's files go, the player's save stays and is named in the closing box, and
// the window closes. The boxes are kept as screenshots.
TEST_F(WindowInstallTest, MenuMovesTheInstallThenUninstallsIt)
{
    namespace fs = std::filesystem;
    addArchive("VoxaneData1.zip", {{"Voxane/Data/a.bin", makeContent(700'000, 5)}, {"Voxane/README.txt", "VOXANE\n"}});
    writeFile(settingsFile(), R"({"downloadMode":1,"dir":")" + gameDir().string() + R"("})");
    const auto cdn = serve();
    const pid_t pid = start(runDir());
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";
    ASSERT_TRUE(waitFor([&] { return settings() == completeSettings(); }, 30s)) << settings();
    ASSERT_TRUE(waitFor([&] { return !fs::exists(gameDir() / InstallLock::fileName); }, 10s));

    const fs::path moved = dir() / "drive" / "VOXANE";
    auto menu = openMenu(pid, *window);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(chooseWithKeys(pid, "Down Down Down Down Return"));  // 移動安裝資料夾
    ASSERT_TRUE(typeIntoDialog(pid, "請選擇新的安裝路徑", moved)) << "the dialog did not take the new place";
    const auto done = waitForWindow(pid, "移動安裝資料夾", 30s);
    ASSERT_TRUE(done) << "no box said how the move ended";
    run("import -window root " + (artefacts / "splash-moved.png").string());
    run("xdotool windowfocus --sync " + *done + " key --clearmodifiers Return 2>/dev/null");
    installInto(moved);
    EXPECT_EQ(settings(), completeSettings());
    expectInstalled();
    EXPECT_FALSE(fs::exists(dir() / "game"));

    writeFile(moved / "Voxane" / "save1.sav", "progress");
    menu = openMenu(pid, *window);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(chooseWithKeys(pid, "Down Down Down Down Down Return"));  // 解除安裝遊戲
    const auto question = waitForWindow(pid, "解除安裝遊戲", 10s);
    ASSERT_TRUE(question) << "the uninstall did not ask first";
    run("import -window root " + (artefacts / "splash-uninstall-question.png").string());
    run("xdotool windowfocus --sync " + *question + " key --clearmodifiers alt+y 2>/dev/null");
    ASSERT_TRUE(waitFor([&] { return !fs::exists(settingsFile()); }, 30s)) << "VOXANE.ini stayed";
    const auto ended = waitForWindow(pid, "解除安裝遊戲", 10s);
    ASSERT_TRUE(ended) << "no box said how the uninstall ended";
    run("import -window root " + (artefacts / "splash-uninstalled.png").string());
    run("xdotool windowfocus --sync " + *ended + " key --clearmodifiers Return 2>/dev/null");
    EXPECT_EQ(waitForExit(pid, 10s), 0);
    std::vector<std::string> left;
    for (const auto& item : fs::recursive_directory_iterator(moved))
        left.push_back(item.path().lexically_relative(moved).string());
    EXPECT_EQ(left, (std::vector<std::string>{"Voxane", "Voxane/save1.sav"}));
}

}  // namespace
