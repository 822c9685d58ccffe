#pragma once

#include <sys/types.h>

#include <thread>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One run of a program of ours as a child process: its standard output and error go together to a
// file (or each to its own), its working folder and extra environment are the test's. The destructor kills a child that
// is still running (SIGKILL) and reaps it.
class ProgramProcess {
public:
    struct Options {
        std::filesystem::path program;
        std::vector<std::string> args;
        std::filesystem::path workingDir;
        std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
        std::filesystem::path outputFile;        // stdout and stderr, appended
        // Run on a pseudo-terminal of 100 columns (standard input, output and error), as from
        // an interactive shell; the terminal's output is copied to outputFile.
        bool terminal = false;
        std::vector<std::string> unsetEnv = {};  // names taken out of the test's environment
        // Standard error apart from the output, appended (not with terminal); empty: with it.
        std::filesystem::path errorFile = {};
    };

    explicit ProgramProcess(Options options);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int signo);
    // A thread of the child blocks signo: for a program that blocks its stop signals before it
    // starts any thread and then takes them with sigwait or the like, the signal from then on
    // reaches the program's own handling instead of ending it by the default action. (A thread
    // waiting in sigtimedwait shows the signal unblocked while it waits, so every thread is
    // looked at, not only the main one.)
    bool blocks(int signo) const;

    // Waits for the end, at most limit. False when the child still runs.
    bool wait(std::chrono::milliseconds limit);
    // Valid after a successful wait: the exit code, or nothing when a signal ended the child.
    std::optional<int> exitCode() const { return exitCode_; }
    int termSignal() const { return termSignal_; }

    // With terminal: types text on the child's terminal as a person would ("\x04" at the start of
    // a line is Ctrl-D, the end of input). False when it cannot be written.
    bool type(std::string_view text);

    std::string output() const;
    // The last non-empty line of the output.
    std::string lastLine() const;

    // The build's binaries.
    static std::filesystem::path binary(const std::string& name);

    // This test program started again, running only the test now running: a process of the test's
    // own that it can kill. Never a bare fork of the test process: the child would inherit every
    // lock that another thread (a test server's, the allocator's) held at that moment, with no
    // thread left to let go of it. The test tells its child by the environment it gives it.
    static Options thisTestAgain();

private:
    bool reap(bool block);

    Options options_;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::optional<int> exitCode_;
    int terminalMaster_ = -1;
    std::thread terminalCopy_;
    int termSignal_ = 0;
};
