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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "UiTestSupport.h"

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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ids = windowsOf(pid, title);
        if (!ids.empty())
            return ids.front();
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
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
    }

    void TearDown() override
    {
        for (pid_t pid : std::vector<pid_t>(children_)) {
            ::kill(pid, SIGKILL);
            waitForExit(pid, 5s);
        }
        if (portHolder_ >= 0)
            ::close(portHolder_);
        if (lockFd_ >= 0)
            ::close(lockFd_);
        if (!IsSkipped())
            SplashSandbox::TearDown();
    }

    // The exit status, or nullopt when the process is still running after the limit.
    std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(children_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    pid_t start()
    {
        // The program's own environment: its deployment, a runtime folder of this test's own (so
        // that its single-copy socket meets only the copies of this test) and the real display.
        std::vector<std::string> env = {"VOXANE_DEPLOYMENT=" + (dir() / "deployment.json").string(),
                                        "XDG_RUNTIME_DIR=" + dir().string()};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("VOXANE_DEPLOYMENT=", 0) != 0 &&
                entry.rfind("XDG_RUNTIME_DIR=", 0) != 0)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        children_.push_back(pid);
        return pid;
    }

    // The startup worker reports a refused configuration request with a message box; answer it
    // so the splash can be used again.
    static void dismissErrorBoxes(pid_t pid)
    {
        for (const std::string& id : windowsOf(pid, "^Error$"))
            run("xdotool windowfocus --sync " + id + " key --clearmodifiers Return 2>/dev/null");
    }

    static void clickCloseButton(const std::string& window)
    {
        run("xdotool mousemove --sync --window " + window + " 555 15 click 1 2>/dev/null");
    }

private:
    int lockFd_ = -1;
    int portHolder_ = -1;
    std::vector<pid_t> children_;
};

TEST_F(WindowTest, ShowsTheLoadingDisplayAndClosesWithCodeZero)
{
    const pid_t pid = start();
    const auto window = waitForWindow(pid, "LumoraOnline");
    ASSERT_TRUE(window) << "no window appeared";

    // Faded in, the configuration request refused, the dots running.
    std::this_thread::sleep_for(2500ms);
    dismissErrorBoxes(pid);
    std::this_thread::sleep_for(300ms);
    const std::string shot = (artefacts / "splash-loading.png").string();
    run("import -window root " + shot);
    QImage screen(QString::fromStdString(shot));
    ASSERT_FALSE(screen.isNull());
    const auto geometry = run("xdotool getwindowgeometry --shell " + *window);
    int x = -1, y = -1;
    std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d\nY=%d", &x, &y);
    ASSERT_GE(x, 0);
    const QColor white(255, 255, 255), track(177, 177, 177), block(88, 88, 88);
    EXPECT_TRUE(near(screen.pixel(x + 300, y + 300), white, 3));  // the panel
    EXPECT_TRUE(near(screen.pixel(x + 300, y + 380), track, 3));   // the track ...
    EXPECT_TRUE(near(screen.pixel(x + 50, y + 380), block, 3));    // ... and the busy block on it
    EXPECT_TRUE(hasInk(screen, QRect(x + 10, y + 310, 120, 20), white));  // "Loading ..."

    // Alt + "/" opens the About box; the splash stays.
    run("xdotool windowfocus --sync " + *window + " key alt+slash 2>/dev/null");
    const auto about = waitForWindow(pid, "nuvexalauncher", 5s);
    ASSERT_TRUE(about) << "Alt+/ did not open the About box";
    run("import -window root " + (artefacts / "splash-about.png").string());
    run("xdotool windowfocus --sync " + *about + " key Return 2>/dev/null");
    for (int i = 0; i < 50 && !windowsOf(pid, "nuvexalauncher").empty(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(windowsOf(pid, "nuvexalauncher").empty());

    clickCloseButton(*window);
    EXPECT_EQ(waitForExit(pid, 10s), 0);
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

    std::this_thread::sleep_for(1500ms);
    dismissErrorBoxes(second);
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

} // namespace
