// Stand-in until the BitTorrent delivery is merged: src/CMakeLists.txt compiles this file only
// while src/download/BitTorrentDelivery.cpp does not exist, so the download worker links.
#include <cstdio>

#include "download/BitTorrentDelivery.h"

void runBitTorrentDelivery()
{
    std::printf("the BitTorrent delivery is not built into this copy\n");
}
