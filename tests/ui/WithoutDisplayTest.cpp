/*
 * Runs the built program as a child process with no display to connect to and checks what it
 * prints and how it ends. Both tests go through the fixture's run(), which starts the process in
 * the sandbox directory, waits for it and hands back exit code, signal and output as one Run. The
 * first test covers options that print a text and leave with 0; the second covers a plain start,
 * which must end with 2 and point to --console.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/ProgramProcess.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

// The program run where no window system is reachable: its options still work, and a start
// explains how to install in the terminal instead of Qt's abort.
class WithoutDisplay : public Sandbox {
protected:
    struct Run {
        int exitCode = -1;
        int signal = 0;
        std::string output;
    };

    Run run(std::vector<std::string> args, std::map<std::string, std::string> env = {})
    {
        // emplace leaves an existing key alone, so a test that passes its own VOXANE_DEPLOYMENT
        // keeps it.
        env.emplace("VOXANE_DEPLOYMENT", (dir() / "missing-deployment.json").string());
        ProgramProcess program({ProgramProcess::binary("VoxaneDownloader"),
                                std::move(args),
                                dir(),
                                std::move(env),
                                dir() / "output.txt",
                                false,
                                {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}});
        Run result;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // After a timeout the test is marked failed but the lines below still run.
        EXPECT_TRUE(program.wait(30s));
        // Without an exit code this gives -1, which matches neither the 0 nor the 2 the tests
        // expect.
        result.exitCode = program.exitCode().value_or(-1);
        result.signal = program.termSignal();
        result.output = program.output();
        // A test may call run() several times in one sandbox, so the file goes once its text is
        // held in result.
        std::filesystem::remove(dir() / "output.txt");
        return result;
    }
};

}  // namespace

TEST_F(WithoutDisplay, HelpAndVersionNeedNoDisplay)
{
    const auto version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.output;
    EXPECT_EQ(version.output, "VoxaneDownloader 1.12.20\n");

    const auto help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.output;
    // rfind with position 0 can match only at the very start, so this checks a prefix: the result
    // is 0 or npos.
    EXPECT_EQ(help.output.rfind("usage: VoxaneDownloader", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--console"), std::string::npos) << help.output;
    EXPECT_EQ(run({"-h"}).output, help.output);

    const auto consoleHelp = run({"--console", "--help"});
    EXPECT_EQ(consoleHelp.exitCode, 0) << consoleHelp.output;
    EXPECT_EQ(consoleHelp.output.rfind("usage: VoxaneDownloader --console", 0), 0u) << consoleHelp.output;
}

TEST_F(WithoutDisplay, AStartSaysHowToRunInTheTerminal)
{
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"no display named", {}},
        // A display that nobody serves: the window system cannot be opened.
        {"a display that does not answer", {{"DISPLAY", ":97"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = run({}, c.env);
        // An abort would end the process by a signal, so the signal is checked apart from the exit
        // code.
        EXPECT_EQ(start.signal, 0) << start.output;
        EXPECT_EQ(start.exitCode, 2) << start.output;
        EXPECT_NE(start.output.find("no display was found"), std::string::npos) << start.output;
        EXPECT_NE(start.output.find("VoxaneDownloader --console"), std::string::npos) << start.output;
    }
}
