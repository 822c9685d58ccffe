/*
 * Reads the command line once to decide who handles it, then hands the untouched argc and argv to
 * the console or the window. The scan rejects nothing: it prints the version on the spot, and
 * otherwise only sets two flags that are weighed after the loop. A build without VOXANE_WITH_UI
 * has no window to fall back on and ends with status 2.
 */
#include <cstdio>
#include <cstring>

#include "console/ConsoleFrontEnd.h"
#ifdef VOXANE_WITH_UI
#include "ui/Shell.h"
#endif

namespace {

// Shown only when help is asked for without a console option. An option described here as implying
// --console also needs its comparison in main, or it would open the window.
const char* const usage =
    "usage: VoxaneDownloader [--console [--install-dir DIR] [--yes] [--limit-rate RATE] ...] [--verify | --repair]\n"
    "                        [--uninstall [--yes] | --move-to DIR]\n"
    "                        [--from-desktop] [--lang zh_TW|en] [--help] [--version]\n"
    "\n"
    "Downloads and installs VOXANE. Without options it opens its window, which needs a display;\n"
    "with --console it installs in the terminal instead (VoxaneDownloader --console --help).\n"
    "\n"
    "  --console     install without a window, in this terminal\n"
    "  --verify      check the installed game files in this terminal (implies --console)\n"
    "  --repair      check them and fetch again only what is damaged (implies --console)\n"
    "  --uninstall   remove the game, keeping your own files (asks first; implies --console)\n"
    "  --move-to DIR move the install to DIR (implies --console)\n"
    "  --from-desktop  keep VOXANE.ini and the logs in ~/.local/state/voxane-downloader\n"
    "                ($XDG_STATE_HOME/voxane-downloader) instead of the current folder, as the\n"
    "                desktop menu's entry does\n"
    "  --lang zh_TW|en  the language of the window and the messages (default: the one chosen\n"
    "                in the window's menu, else the locale's: LANGUAGE, LC_ALL, LC_MESSAGES,\n"
    "                LANG; Traditional Chinese unless it names another language)\n"
    "  --help, -h    show this text\n"
    "  --version     show the version\n";

}  // namespace

// The program: the splash window, or with --console the unattended terminal front-end. The options
// that only print are handled first, before any front-end (or a display) is needed.
int main(int argc, char** argv)
{
    bool console = false;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        // Ends the program as soon as it is met, so "--console --version" prints the version and
        // installs nothing.
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("VoxaneDownloader %s\n", VOXANE_VERSION);
            return 0;
        }
        // The last comparison covers the 10 characters of "--move-to=", so the form with the
        // directory attached counts too.
        if (std::strcmp(argv[i], "--console") == 0 || std::strcmp(argv[i], "--verify") == 0 ||
            std::strcmp(argv[i], "--repair") == 0 || std::strcmp(argv[i], "--uninstall") == 0 ||
            std::strcmp(argv[i], "--move-to") == 0 || std::strncmp(argv[i], "--move-to=", 10) == 0)
            console = true;
        else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            help = true;
    }
    // Checked before help, so "--verify --help" reaches runConsole with both words instead of
    // printing the usage above.
    if (console)
        return runConsole(argc, argv);
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
#ifdef VOXANE_WITH_UI
    return runWindow(argc, argv);
#else
    std::fprintf(stderr, "VoxaneDownloader: built without the window; run it with --console\n");
    return 2;
#endif
}
