// Stand-in until the startup sequence is merged: src/ui/CMakeLists.txt compiles this file only
// while src/launch/StartupSequence.cpp does not exist. Weak, so a real definition always wins.
#include <cstdio>

#include "launch/StartupSequence.h"

__attribute__((weak)) int startupWorker()
{
    std::fprintf(stderr, "VoxaneDownloader: the startup sequence is not built in yet\n");
    return 0;
}
