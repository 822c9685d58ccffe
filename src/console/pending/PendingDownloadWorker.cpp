// Stand-in until the download worker is merged: src/CMakeLists.txt compiles this file only while
// src/download/DownloadWorker.cpp does not exist. Weak, so a real definition always wins.
#include <cstdio>

#include "download/DownloadWorker.h"

__attribute__((weak)) int downloadWorker()
{
    std::fprintf(stderr, "VoxaneDownloader: the download worker is not built in yet\n");
    return 0;
}
