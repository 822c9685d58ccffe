/*
 * Starts a program with fork and execve, collects what it prints in a file, and records how it
 * ended. The constructor prepares arguments, environment and descriptors, then forks; with a
 * terminal, a thread copies the terminal's output into the file. Afterwards running, wait and the
 * destructor all go through reap, the one place that calls waitpid and sets ended_. The state has
 * no lock, so calls from several threads need one outside.
 */
#include "support/ProgramProcess.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/Wait.h"

extern char** environ;

ProgramProcess::ProgramProcess(Options options) : options_(std::move(options))
{
    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<std::string> argvText{options_.program.string()};
    argvText.insert(argvText.end(), options_.args.begin(), options_.args.end());
    // These pointers lead into argvText, so they are taken only once it has stopped growing; a
    // later insertion could move the strings. execve needs the closing null.
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Later steps win: the inherited environment first, then env, then unsetEnv, so a name in both
    // env and unsetEnv ends up absent. Splitting at the first '=' keeps later ones in the value:
    // "A=b=c" gives A the value "b=c".
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options_.env)
        merged[name] = value;
    for (const auto& name : options_.unsetEnv)
        merged.erase(name);
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // O_APPEND lets successive runs share one file. O_CLOEXEC closes these descriptors at execve,
    // while the copies that dup2 makes in the child stay open.
    const int out = ::open(options_.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int err = options_.errorFile.empty()
                        ? -1
                        : ::open(options_.errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string dir = options_.workingDir.string();
    int terminalSlave = -1;
    if (options_.terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        if (::openpty(&terminalMaster_, &terminalSlave, nullptr, nullptr, &size) != 0)
            terminalMaster_ = terminalSlave = -1;
        if (terminalMaster_ >= 0)
            ::fcntl(terminalMaster_, F_SETFD, FD_CLOEXEC);
    }

    pid_ = ::fork();
    if (pid_ == 0) {
        // The test process may block signals on some threads; the child starts with none blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // setsid comes first because only a session leader can take the terminal as its
        // controlling one, which is what turns typed control characters into signals for the
        // child.
        if (terminalSlave >= 0) {
            ::setsid();
            ::ioctl(terminalSlave, TIOCSCTTY, 0);
            ::dup2(terminalSlave, STDIN_FILENO);
            ::dup2(terminalSlave, STDOUT_FILENO);
            ::dup2(terminalSlave, STDERR_FILENO);
            // When the test itself runs with a standard stream closed, the slave may already be
            // descriptor 0, 1 or 2, and closing it would take that stream from the child.
            if (terminalSlave > STDERR_FILENO)
                ::close(terminalSlave);
        } else {
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(err >= 0 ? err : out, STDERR_FILENO);
            }
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0)
                ::dup2(devNull, STDIN_FILENO);
        }
        // The exit codes tell the failures apart: 126 for the working folder, 127 for execve.
        // _exit leaves out the exit handlers and buffered output the child inherited from the test
        // process.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent must give up its slave end, or the terminal would never count as closed and the
    // copying thread would never finish.
    if (terminalSlave >= 0)
        ::close(terminalSlave);
    if (terminalMaster_ >= 0 && out >= 0) {
        // Copies until the child's side is closed everywhere (read then fails with EIO).
        const int copyTo = ::dup(out);
        // The thread gets the master by value and its own duplicate of the file, so the close of
        // out below does not disturb it.
        terminalCopy_ = std::thread([master = terminalMaster_, copyTo] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                // A write may take only part of the buffer. If one fails, the rest of this chunk
                // is dropped but reading goes on, so the child does not stall on a full terminal.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(copyTo, buffer + done, static_cast<size_t>(n - done));
                    if (w <= 0)
                        break;
                    done += w;
                }
            }
            ::close(copyTo);
        });
    }
    if (out >= 0)
        ::close(out);
    if (err >= 0)
        ::close(err);
}

// The order matters: the child's death lets the copying thread reach its end, and the master is
// closed only after the join because the thread still reads from it.
ProgramProcess::~ProgramProcess()
{
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (terminalCopy_.joinable())
        terminalCopy_.join();
    if (terminalMaster_ >= 0)
        ::close(terminalMaster_);
}

bool ProgramProcess::type(std::string_view text)
{
    if (terminalMaster_ < 0)
        return false;
    // Each pass drops what the terminal took, so a short write continues with the remainder. When
    // false is returned, part of the text may already have been typed.
    while (!text.empty()) {
        const ssize_t n = ::write(terminalMaster_, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Collects the child's status once; later calls return true at once. Without block it returns
// false while the child still runs.
bool ProgramProcess::reap(bool block)
{
    if (ended_)
        return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_)
        return false;
    ended_ = true;
    // Joining here means that output() holds everything the terminal showed by the time wait
    // returns true.
    if (terminalCopy_.joinable())
        terminalCopy_.join();
    if (WIFEXITED(status))
        exitCode_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        termSignal_ = WTERMSIG(status);
    return true;
}

bool ProgramProcess::running()
{
    return pid_ > 0 && !reap(false);
}

void ProgramProcess::signal(int signo)
{
    // Once the child is reaped its pid may belong to another process, so nothing is sent any more.
    if (pid_ > 0 && !ended_)
        ::kill(pid_, signo);
}

bool ProgramProcess::blocks(int signo) const
{
    // Signal n is bit n - 1 of a 64-bit mask, so this range also keeps the shift below valid. For
    // SIGTERM, 15, a mask of 4000 hex shifted right by 14 leaves 1.
    if (pid_ <= 0 || ended_ || signo < 1 || signo > 64)
        return false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SigBlk:", 0) != 0)
                continue;
            // A line that does not parse counts as not blocking, and the search goes on with the
            // next thread.
            try {
                if ((std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1u)
                    return true;
            } catch (...) {
            }
            break;
        }
    }
    return false;
}

bool ProgramProcess::wait(std::chrono::milliseconds limit)
{
    return waitFor([this] { return reap(false); }, limit, std::chrono::milliseconds(5));
}

std::string ProgramProcess::output() const
{
    std::ifstream in(options_.outputFile, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string ProgramProcess::lastLine() const
{
    const std::string text = output();
    size_t end = text.size();
    // Walks back one line at a time. For "a\nb\n\n", end goes from 5 to 4 to 3, where the line
    // starts at 2 and "b" is returned.
    while (end > 0) {
        const size_t start = text.rfind('\n', end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        if (end > from)
            return text.substr(from, end - from);
        if (start == std::string::npos)
            break;
        end = start;
    }
    return {};
}

std::filesystem::path ProgramProcess::binary(const std::string& name)
{
    return std::filesystem::path(VOXANE_BINARY_DIR) / "bin" / name;
}

ProgramProcess::Options ProgramProcess::thisTestAgain()
{
    // Outside a running test there is no filter, so args stays empty. outputFile is left for the
    // caller to set.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    Options options;
    options.program = std::filesystem::read_symlink("/proc/self/exe");
    if (test)
        options.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    options.workingDir = std::filesystem::current_path();
    return options;
}
