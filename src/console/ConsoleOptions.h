#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Texts.h"

// Command-line options of the console front-end.
struct ConsoleOptions {
    std::string installDir;  // as given; empty when not given
    bool yes = false;        // answer Yes to questions the console has no answer of its own for
    bool help = false;
    // How long to wait for an install folder that another copy is using before giving up.
    int folderWaitSeconds = 600;
    // Bytes per second, 0 for no limit: --limit-rate (both deliveries) and --upload-limit (what the
    // BitTorrent session sends, its seeding included).
    int64_t downloadRateLimit = 0;
    int64_t uploadRateLimit = 0;
    // --connections: the most connections one archive is fetched over, 1 to 16.
    int connections = 4;
    // Check the recorded install against the archives (or the torrent) instead of installing;
    // repair also puts right what is damaged. repair implies verify.
    bool verify = false;
    bool repair = false;
    // Remove the recorded install (the question is answered by --yes), or move it to moveTo.
    bool uninstall = false;
    std::string moveTo;  // as given; empty when not given
    // Work in the player's state folder (where runs from the desktop menu keep VOXANE.ini and the
    // logs) rather than in the current folder.
    bool fromDesktop = false;
    // --lang: the language of the core's texts; unset, the environment's (languageFromEnvironment).
    std::optional<TextLanguage> language;
};

// A rate as curl writes it: a whole number of bytes per second with an optional unit, K, M or G
// (powers of 1024, either letter case) or B; "0" is no limit. nullopt for anything else, and for
// rates from 1 to 1023 bytes per second, which a download of archives cannot be paced to (the
// server would give up on a connection that silent).
std::optional<int64_t> parseRate(std::string_view text);

// argv as main received it; "--console" itself is accepted and ignored. False with a message on
// an unknown option or a missing value.
bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& options, std::string& error);

// The --help text.
const char* consoleUsage();
