#include <cstring>
#include <cstdio>

#include "console/ConsoleFrontEnd.h"
#ifdef VOXANE_WITH_UI
#include "ui/Shell.h"
#endif

// The program: the splash window, or with --console the unattended terminal front-end.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--console") == 0)
            return runConsole(argc, argv);
    }
#ifdef VOXANE_WITH_UI
    return runWindow(argc, argv);
#else
    std::fprintf(stderr, "VoxaneDownloader: built without the window; run it with --console\n");
    return 2;
#endif
}
