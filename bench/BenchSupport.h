#pragma once

// What the benchmarks share: running a peer as a child process and measuring it, medians, the
// machine's load average, and a few file helpers.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// Reads the command line from argv[1] on: an option named in `flags` stands alone and sets its
// bool; every other takes the next argument as its value, which take(option, value) sets, answering
// false for an option it does not know. False, said on standard error, for a command line it cannot
// read (an unknown option, a missing value): the benchmark then ends with status 2.
inline bool readOptions(int argc, char** argv, const std::map<std::string, bool*>& flags,
                        const std::function<bool(const std::string& option, const char* value)>& take)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (const auto flag = flags.find(option); flag != flags.end()) {
            *flag->second = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "option %s needs a value\n", option.c_str());
            return false;
        }
        if (!take(option, argv[++i])) {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return false;
        }
    }
    return true;
}

// The middle of values (the mean of the two middle ones for an even count); 0 when empty.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Other work on the machine moves every figure; the load average (1, 5, 15 minutes) tells how much
// there was.
inline std::string loadAverage()
{
    std::string line;
    std::getline(std::ifstream("/proc/loadavg"), line);
    return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}

// User plus system time of a finished process, as wait4 reports it.
inline double cpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time the whole machine has spent busy so far, every processor and every kind of work
// counted (processes, the kernel's threads, interrupts), from /proc/stat. The difference over a
// run counts what the run made the machine do, its disk's writeback included, whoever did it; on a
// quiet machine little else is in it.
inline double machineBusySeconds()
{
    std::ifstream stat("/proc/stat");
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return static_cast<double>(user + nice + system + irq + softirq) / tick;
}

// RssAnon of a running process in KiB: its resident memory apart from mapped files and shared
// memory (what it allocated itself); 0 when it cannot be read.
inline long anonymousKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0)
            return std::atol(line.c_str() + 8);
    }
    return 0;
}

// syncfs of the file system that holds folder: true once everything written to it is on disk.
inline bool syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The last bytes of a file (a log's tail for a failure report).
inline std::string tail(const std::filesystem::path& path, size_t bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Whether two files hold the same bytes.
inline bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::error_code ec;
    if (!x || !y || std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec))
        return false;
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0)
            return false;
    }
    return true;
}

// A folder's regular files, counted.
struct Tree {
    uint64_t files = 0, bytes = 0;
    bool operator==(const Tree&) const = default;
};

// Files below root and their bytes together; the program's own (its lock, its install record:
// ".voxane-...") left out.
inline Tree treeOf(const std::filesystem::path& root)
{
    Tree tree;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().filename().string().rfind(".voxane", 0) != 0) {
            ++tree.files;
            tree.bytes += it->file_size(ec);
        }
    }
    return tree;
}

struct RunResult {
    bool ok = false;        // it exited with 0 within its time
    double seconds = 0;     // from the start to its exit
    double cpuSeconds = 0;  // user + system, of the process and every child it waited for
    long peakKiB = 0;       // the largest resident size among them
    long peakAnonKiB = 0;   // the largest RssAnon of the process itself, sampled every 2 ms
};

struct RunSetup {
    std::filesystem::path cwd;  // the working folder; empty: ours
    std::filesystem::path log;  // standard output and error go here (truncated first); empty:
                                // standard output is dropped and standard error stays ours
    int timeoutSeconds = 300;   // the whole process group is killed after this
};

// Runs args (no shell) in a process group of its own, standard input from /dev/null, and waits for
// it. The group is killed once the process has ended too, so that nothing it started outlives the
// run.
inline RunResult runProcess(const std::vector<std::string>& args, const RunSetup& setup)
{
    using Clock = std::chrono::steady_clock;
    RunResult result;
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string dir = setup.cwd.string(), logPath = setup.log.string();
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return result;
    if (child == 0) {
        ::setpgid(0, 0);
        if (logPath.empty()) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0)
                ::dup2(null, 1);
        } else {
            const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0)
            ::dup2(in, 0);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(child, child);
    // Until the child has ended (seen without reaping it, so that its group id stays ours).
    bool timedOut = false;
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
            break;
        result.peakAnonKiB = std::max(result.peakAnonKiB, anonymousKiB(child));
        if (Clock::now() - start > std::chrono::seconds(setup.timeoutSeconds)) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(-child, SIGKILL);  // nothing of the group outlives the run
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (timedOut) {
        std::fprintf(stderr, "  %s: killed after %d s\n", args[0].c_str(), setup.timeoutSeconds);
        return result;
    }
    result.peakKiB = usage.ru_maxrss;
    result.cpuSeconds = cpuSeconds(usage);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace bench
