#pragma once

// The BitTorrent delivery; runs on the download worker.
void runBitTorrentDelivery();
