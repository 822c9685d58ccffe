#include "ui/Shell.h"

#include <cstdio>

int runWindow(int, char**)
{
    std::fprintf(stderr, "VoxaneDownloader: the window is not built yet\n");
    return 1;
}
