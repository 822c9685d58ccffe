#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/Diagnostics.h"
#include "support/DiagnosticCapture.h"

namespace {

// Without a sink the text reaches standard output as printf puts it there, pieces of a line
// included; with one, the sink gets the very same bytes and standard output nothing; removing it
// puts standard output back.
TEST(Diagnostics, WriteWhatPrintfWritesToStandardOutputOrToTheSink)
{
    const auto writeAll = [] {
        diagnostic("Error %s has occurred.\n", "7");
        diagnostic("%s", "ERROR_WINHTTP_TIMEOUT");
        diagnostic("a[%d] = %s\n", 3, "https://127.0.0.1/p/\xE4\xB8\xAD.zip");
        diagnostic("Unknown type %ld\n", LONG_MIN);
        diagnostic("Terminal failure: Unable to read from file.\n GetLastError=%08x\n", 21u);
        diagnostic("%s", "");
        flushDiagnostics();
    };
    const std::string expected =
        "Error 7 has occurred.\nERROR_WINHTTP_TIMEOUTa[3] = https://127.0.0.1/p/\xE4\xB8\xAD.zip\n"
        "Unknown type " +
        std::to_string(LONG_MIN) + "\nTerminal failure: Unable to read from file.\n GetLastError=00000015\n";

    testing::internal::CaptureStdout();
    writeAll();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    testing::internal::CaptureStdout();
    {
        DiagnosticCapture capture;
        writeAll();
        EXPECT_EQ(capture.text(), expected);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    diagnostic("back on standard output\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back on standard output\n");
}

// Lines come from worker threads: each call reaches the sink whole, one at a time, and each
// thread's calls in the order it made them.
TEST(Diagnostics, CallsFromManyThreadsReachTheSinkWholeAndInOrder)
{
    constexpr int threads = 4, lines = 2000;
    std::vector<std::string> received;
    std::atomic<int> inside{0}, overlaps{0};
    setDiagnosticSink([&](std::string_view text) {
        overlaps += ++inside > 1;
        received.emplace_back(text);
        --inside;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                diagnostic("thread %d line %d %s\n", t, i, std::string(static_cast<size_t>(i % 300), 'x').c_str());
        });
    }
    for (auto& writer : writers)
        writer.join();
    setDiagnosticSink({});

    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(received.size(), static_cast<size_t>(threads * lines));
    std::vector<int> next(threads, 0);
    for (const std::string& text : received) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << text;
        ASSERT_TRUE(t >= 0 && t < threads) << text;
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << text;
        EXPECT_EQ(text, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(static_cast<size_t>(i % 300), 'x') + "\n");
    }
}

}  // namespace
