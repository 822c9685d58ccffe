// The running window's CPU share during its animation: the real program under X (Xvfb when there
// is no display), in its loading display (the configuration request goes to a loopback port where
// nothing listens), measured from /proc over ten seconds after the fade-in, against a budget of
// 5 % of one core.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr double budgetPercent = 5.0;
constexpr int seconds = 10;

// utime + stime of a process, in clock ticks.
long long cpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is the second field, in parentheses, and may itself contain blanks or a
    // closing parenthesis, so fields are counted from the last one. A process that is gone gives
    // an empty text and so -1.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the parenthesis and the blank after it, so the first word read is field 3, where the
    // loop starts counting. Fields 14 and 15 are then utime and stime.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        // Without a display the benchmark replaces itself with xvfb-run, which starts it again
        // with the same arguments and DISPLAY set, so the second run passes this branch by. execvp
        // returns only when it fails.
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1920x1080x24")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 2;
    }

    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char folder[] = "/tmp/voxane-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 2;
    // The socket is bound but never listens: connections to its port are refused, while holding it
    // open keeps other programs from taking the port. It binds to port 0, so the kernel chooses a
    // free one, and getsockname reads back which.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 2;
    const std::string deploymentPath = std::string(folder) + "/deployment.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the program starts.
    std::ofstream(deploymentPath)
        << R"({"apiHost":"127.0.0.1:)" << ntohs(address.sin_port)
        << R"(","configKey":"0123456789abcdef0123456789abcdef","eventToken":"0123456789abcdef"})";

    std::vector<std::string> env = {"VOXANE_DEPLOYMENT=" + deploymentPath, std::string("XDG_RUNTIME_DIR=") + folder};
    // Inherited entries with the names set above are left out, so that neither name occurs twice.
    // QT_QPA_PLATFORM is dropped without a replacement, so that an inherited offscreen setting
    // cannot keep the window away from the X display.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
            entry.rfind("VOXANE_DEPLOYMENT=", 0) != 0)
            env.push_back(entry);
    }
    // These pointers lead into the strings of env, which must not grow or change from here until
    // the spawn.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VOXANE_PROGRAM;
    char* args[] = {program.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, envp.data()) != 0) {
        std::perror("posix_spawn");
        return 2;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // started, shown, faded in
    const long long before = cpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = cpuTicks(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::kill(pid, SIGTERM);
    // Waits for the program to end before its folder is cleared. rmdir removes only an empty
    // folder, so the files in it go first.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(holder);
    std::remove(deploymentPath.c_str());
    std::remove((std::string(folder) + "/VoxaneDownloader").c_str());
    ::rmdir(folder);
    if (before < 0 || after < 0) {
        std::fprintf(stderr, "window-cpu: the program ended early\n");
        return 2;
    }

    // Ticks become seconds of CPU time, then a share of the measured wall time, since a sleep may
    // overrun. With 100 ticks per second, 30 ticks over 10 s give 3 %. Ticks of all threads add
    // up, so the share can pass 100 %.
    const double percent = 100.0 * double(after - before) / double(::sysconf(_SC_CLK_TCK)) / wall;
    std::printf("window-cpu: the running window over %.1f s of animation (30 frames/s, dots, busy bar)\n", wall);
    std::printf("  CPU share %.2f %% of one core\n", percent);
    std::printf("  budget %.1f %%: share / budget = %.2f  (%s)\n", budgetPercent, percent / budgetPercent,
                percent < budgetPercent ? "within budget" : "OVER BUDGET");
    // 0 means within budget and 1 over it; 2 is kept for runs that could not be measured.
    return percent < budgetPercent ? 0 : 1;
}
