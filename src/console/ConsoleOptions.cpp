#include "console/ConsoleOptions.h"

#include <charconv>
#include <cstring>

namespace {

// A whole number of seconds, 0 to one day.
bool parseSeconds(const std::string& text, int& seconds)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0 || value > 86400)
        return false;
    seconds = value;
    return true;
}

} // namespace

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
            options.verify = options.repair = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--install-dir") {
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
                if (i + 1 < argc)
                    value = argv[++i];
            } else {
                value = arg.substr(std::strlen("--folder-wait="));
            }
            if (!parseSeconds(value, options.folderWaitSeconds)) {
                error = "--folder-wait needs a number of seconds from 0 to 86400";
                return false;
            }
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (options.verify && !options.installDir.empty()) {
        error = "--verify and --repair check the install VOXANE.ini here names; --install-dir does not apply";
        return false;
    }
    return true;
}

const char* consoleUsage()
{
    return "usage: VoxaneDownloader --console [--install-dir DIR] [--yes] [--folder-wait SECONDS]\n"
           "       VoxaneDownloader --verify | --repair [--folder-wait SECONDS]\n"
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
           "  --verify           check every installed game file against the archives (or the\n"
           "                     torrent) instead of installing, and list the damaged ones\n"
           "  --repair           the same, and fetch again only what is damaged\n"
           "  --help, -h         show this text\n"
           "\n"
           "Ctrl-C stops the installation so that the next run resumes it.\n"
           "Exit status: 0 installed; 1 not installed; 2 bad options or deployment settings;\n"
           "128+N stopped by signal N.\n"
           "With --verify or --repair: 0 every file is sound (at the end); 1 damage remains or\n"
           "something could not be checked; 2 bad options or no install recorded here.\n";
}
