#pragma once

#include <string>

// Command-line options of the console front-end.
struct ConsoleOptions {
    std::string installDir;  // as given; empty when not given
    bool yes = false;        // answer Yes to questions the console has no answer of its own for
    bool help = false;
    // How long to wait for an install folder that another copy is using before giving up.
    int folderWaitSeconds = 600;
    // Check the recorded install against the archives (or the torrent) instead of installing;
    // repair also puts right what is damaged. repair implies verify.
    bool verify = false;
    bool repair = false;
};

// argv as main received it; "--console" itself is accepted and ignored. False with a message on
// an unknown option or a missing value.
bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& options, std::string& error);

// The --help text.
const char* consoleUsage();
