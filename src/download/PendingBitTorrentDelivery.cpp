// A stand-in for the BitTorrent delivery until its module is on main, so that the download worker
// links. Weak: the real definition wins wherever it is linked. Delete this file once
// download/BitTorrentDelivery.cpp is merged.

#include <cstdio>

#include "download/BitTorrentDelivery.h"

__attribute__((weak)) void runBitTorrentDelivery()
{
    std::printf("the BitTorrent delivery is not built into this copy\n");
}
