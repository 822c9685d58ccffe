// Stand-in until the archive extraction is merged: src/CMakeLists.txt compiles this file only
// while src/download/archive/Extraction.cpp does not exist, so the download worker links. It
// extracts nothing and says so: the worker then never records an archive.
#include <cstdio>

#include "download/archive/Extraction.h"

bool unzipToFolder(const std::wstring&, const std::wstring&)
{
    std::printf("the archive extraction is not built into this copy\n");
    return false;
}
