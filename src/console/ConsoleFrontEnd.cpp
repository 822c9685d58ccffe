#include "console/ConsoleFrontEnd.h"

#include <cstdio>

int runConsole(int, char**)
{
    std::fprintf(stderr, "VoxaneDownloader: the console mode is not built yet\n");
    return 1;
}
