/*
 * Turns the command line into ConsoleOptions in one pass from left to right, then refuses
 * combinations that exclude each other. Number and rate values must match as a whole, so a number
 * with stray characters after it is an error and not a shorter number. The first problem ends the
 * parse with a message, and options may by then hold the settings read before it, so they are
 * meant for use only after a true result. When an option with a value is repeated, the last one
 * counts.
 */
#include "console/ConsoleOptions.h"

#include <charconv>
#include <climits>
#include <cstring>

namespace {

// A whole number of seconds, 0 to one day.
bool parseSeconds(const std::string& text, int& seconds)
{
    int value = 0;
    // from_chars stops at the first character that is no digit, so "10s" yields 10 with end at the
    // "s"; comparing end with the end of the text refuses it. A number too large for int comes
    // back as an error, and "-5" parses but fails the range check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0 || value > 86400)
        return false;
    // Written only on success, so a bad value leaves the caller's setting as it was.
    seconds = value;
    return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; nullopt when arg is another
// option. A missing value gives the empty text.
std::optional<std::string> optionValue(const std::string& arg, const char* name, int& i, int argc, char** argv)
{
    const std::string flag = name;
    // Moving i past the value keeps the caller's loop from reading it as an option. The next
    // argument is taken whatever it looks like: "--lang --yes" gives the value "--yes".
    if (arg == flag)
        return i + 1 < argc ? std::string(argv[++i]) : std::string();
    // rfind from position 0 is a test for the prefix. The "=" belongs to it, so a longer option
    // name that starts the same does not match, and "--lang=" gives the empty text.
    if (arg.rfind(flag + "=", 0) == 0)
        return arg.substr(flag.size() + 1);
    return std::nullopt;
}

}  // namespace

// The number is read first and scaled by its unit afterwards: "500K" gives 500 * 1024 = 512000,
// "5M" gives 5242880. Callers must tell nullopt, a bad text, from a value of 0, which is valid.
std::optional<int64_t> parseRate(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    int64_t unit = 1;
    if (text.back() < '0' || text.back() > '9') {
        switch (text.back()) {
        case 'k':
        case 'K':
            unit = int64_t{1} << 10;
            break;
        case 'm':
        case 'M':
            unit = int64_t{1} << 20;
            break;
        case 'g':
        case 'G':
            unit = int64_t{1} << 30;
            break;
        case 'b':
        case 'B':
            // B keeps the unit of 1, so "2048B" equals "2048".
            break;
        default:
            return std::nullopt;
        }
        text.remove_suffix(1);
    }
    // A unit alone, such as "K", has no digits left at this point.
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        // Signs, blanks and fractions are refused here; "1.5M" fails at the point.
        if (c < '0' || c > '9')
            return std::nullopt;
        // Tested before the multiplication, because signed overflow is undefined. With value
        // 922337203685477580 a next digit of 7 still fits and gives INT64_MAX, while 8 lowers the
        // bound to 922337203685477579 and is refused.
        if (value > (INT64_MAX - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The same precaution for the unit: 8589934591G is the largest rate in G that fits.
    if (value > INT64_MAX / unit)
        return std::nullopt;
    value *= unit;
    // The lower bound applies to the scaled rate, so "1K" passes and "1023" does not. Zero is let
    // through with any unit, since it means no limit.
    if (value != 0 && value < 1024)
        return std::nullopt;
    return value;
}

// Each argument goes down the chain until one branch takes it. optionValue moves i only when its
// own name matches, so the tests that fail on the way have no effect on the position.
bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--console")
            continue;
        if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--verify") {
            options.verify = true;
        } else if (arg == "--repair") {
            // Setting verify as well lets the checks after the loop cover --repair without naming
            // it.
            options.verify = options.repair = true;
        } else if (arg == "--uninstall") {
            options.uninstall = true;
        } else if (auto folder = optionValue(arg, "--move-to", i, argc, argv)) {
            // A missing value and an empty one look the same here, and both are refused because an
            // empty moveTo means not given.
            if (folder->empty()) {
                error = "--move-to needs a folder";
                return false;
            }
            options.moveTo = *folder;
        } else if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a bad option later on the line still makes the call
            // fail.
            options.help = true;
        } else if (arg == "--from-desktop") {
            options.fromDesktop = true;
        } else if (arg == "--install-dir") {
            // The bound is tested before argv[i + 1] is read. An empty argument is refused because
            // an empty installDir stands for an option that was not given.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = "--install-dir needs a folder";
                return false;
            }
            options.installDir = argv[++i];
        } else if (arg.rfind("--install-dir=", 0) == 0) {
            options.installDir = arg.substr(std::strlen("--install-dir="));
            if (options.installDir.empty()) {
                error = "--install-dir needs a folder";
                return false;
            }
        } else if (arg == "--folder-wait" || arg.rfind("--folder-wait=", 0) == 0) {
            std::string value;
            if (arg == "--folder-wait") {
                // Without a next argument value stays empty, which parseSeconds refuses, so the
                // missing value needs no message of its own.
                if (i + 1 < argc)
                    value = argv[++i];
            } else {
                value = arg.substr(std::strlen("--folder-wait="));
            }
            if (!parseSeconds(value, options.folderWaitSeconds)) {
                error = "--folder-wait needs a number of seconds from 0 to 86400";
                return false;
            }
        } else if (auto rate = optionValue(arg, "--limit-rate", i, argc, argv)) {
            const auto value = parseRate(*rate);
            // This tests whether there is a value, not whether it is zero: "--limit-rate 0" passes
            // and sets no limit.
            if (!value) {
                error = "--limit-rate needs a rate in bytes per second such as 500K, 5M or 1G (K = 1024 bytes), "
                        "at least 1K, or 0 for none; not \"" +
                        *rate + "\"";
                return false;
            }
            options.downloadRateLimit = *value;
        } else if (auto rate = optionValue(arg, "--upload-limit", i, argc, argv)) {
            const auto value = parseRate(*rate);
            if (!value) {
                error = "--upload-limit needs a rate in bytes per second such as 500K, 5M or 1G (K = 1024 bytes), "
                        "at least 1K, or 0 for none; not \"" +
                        *rate + "\"";
                return false;
            }
            options.uploadRateLimit = *value;
        } else if (auto name = optionValue(arg, "--lang", i, argc, argv)) {
            // Filled by parseLanguageName and copied to options only when the name was accepted,
            // so language stays unset without a valid --lang.
            TextLanguage language;
            if (!parseLanguageName(*name, language)) {
                error = "--lang needs zh_TW or en, not \"" + *name + "\"";
                return false;
            }
            options.language = language;
        } else if (auto count = optionValue(arg, "--connections", i, argc, argv)) {
            int value = 0;
            const auto [end, failure] = std::from_chars(count->data(), count->data() + count->size(), value);
            // The same whole-text rule as in parseSeconds: "4x" leaves end before the "x" and is
            // refused, as are 0 and 17 by the range.
            if (failure != std::errc() || end != count->data() + count->size() || count->empty() || value < 1 ||
                value > 16) {
                error = "--connections needs a number of connections from 1 to 16; not \"" + *count + "\"";
                return false;
            }
            options.connections = value;
        } else {
            // Reached by plain words too, as there are no positional arguments.
            error = "unknown option " + arg;
            return false;
        }
    }
    // Counts the modes asked for. "--verify --repair" counts as one because both set verify, while
    // "--verify --uninstall" makes two and is refused.
    if ((options.verify ? 1 : 0) + (options.uninstall ? 1 : 0) + (options.moveTo.empty() ? 0 : 1) > 1) {
        error = "--verify, --repair, --uninstall and --move-to each run alone";
        return false;
    }
    // Checked after the loop so that the order of the options on the command line does not matter.
    if ((options.uninstall || !options.moveTo.empty()) && !options.installDir.empty()) {
        error = "--uninstall and --move-to work on the install VOXANE.ini here names; --install-dir does not apply";
        return false;
    }
    if (options.verify && !options.installDir.empty()) {
        error = "--verify and --repair check the install VOXANE.ini here names; --install-dir does not apply";
        return false;
    }
    return true;
}

const char* consoleUsage()
{
    // The defaults of 600 seconds and 4 connections repeat the initial values in ConsoleOptions,
    // and the ranges repeat the checks in the parser, so a change there needs one here. The text
    // is a string literal that the caller must not free.
    return "usage: VoxaneDownloader --console [--install-dir DIR] [--yes] [--folder-wait SECONDS]\n"
           "                                  [--limit-rate RATE] [--upload-limit RATE] [--connections N]\n"
           "                                  [--lang zh_TW|en]\n"
           "       VoxaneDownloader --verify | --repair [--folder-wait SECONDS]\n"
           "       VoxaneDownloader --uninstall [--yes] | --move-to DIR [--folder-wait SECONDS]\n"
           "       (each also with --from-desktop)\n"
           "\n"
           "Installs VOXANE without a window, in the same way the window does.\n"
           "An installation recorded in VOXANE.ini in the current folder is resumed in its own\n"
           "folder; otherwise the game is installed into DIR.\n"
           "\n"
           "  --install-dir DIR  the install folder for a new installation (created when missing);\n"
           "                     its volume needs the free space the publisher requires\n"
           "  --yes, -y          answer Yes to questions that have no answer of their own here\n"
           "                     (without it such questions are answered No)\n"
           "  --folder-wait SECONDS  how long to wait while another copy of the program is\n"
           "                     using the install folder before giving up (default 600)\n"
           "  --limit-rate RATE  download no faster than RATE bytes per second: 500K, 5M, 1G\n"
           "                     (K = 1024 bytes; at least 1K; 0 for no limit)\n"
           "  --upload-limit RATE  in BitTorrent mode, send no faster than RATE (the same form)\n"
           "  --connections N    fetch each archive over up to N connections at once, 1 to 16\n"
           "                     (default 4; more are opened only while they make it faster)\n"
           "  --verify           check every installed game file against the archives (or the\n"
           "                     torrent) instead of installing, and list the damaged ones\n"
           "  --repair           the same, and fetch again only what is damaged\n"
           "  --uninstall        remove the game's files that are as the program put them, the\n"
           "                     folders this empties and VOXANE.ini; files you made or changed\n"
           "                     stay and are listed (asks first; --yes answers Yes)\n"
           "  --move-to DIR      move the install to DIR (a new or empty folder): a rename on the\n"
           "                     same file system, else a copy checked file by file before the\n"
           "                     old folder is deleted\n"
           "  --from-desktop     work with the install the window started from the desktop menu\n"
           "                     keeps: VOXANE.ini and the logs in ~/.local/state/voxane-downloader\n"
           "                     ($XDG_STATE_HOME/voxane-downloader) instead of the current folder\n"
           "  --lang zh_TW|en    the language of the messages (default: the locale's, LANGUAGE,\n"
           "                     LC_ALL, LC_MESSAGES, LANG; Traditional Chinese unless it is another)\n"
           "  --help, -h         show this text\n"
           "\n"
           "Ctrl-C stops the installation so that the next run resumes it. Ctrl-Z pauses the\n"
           "download and `fg` continues it from where it stood.\n"
           "Exit status: 0 installed; 1 not installed; 2 bad options or deployment settings;\n"
           "128+N stopped by signal N.\n"
           "With --verify or --repair: 0 every file is sound (at the end); 1 damage remains or\n"
           "something could not be checked; 2 bad options or no install recorded here.\n"
           "With --uninstall or --move-to: 0 done; 1 not done (the last line says why); 2 bad\n"
           "options or no install recorded here.\n";
}
