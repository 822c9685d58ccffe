#pragma once

#include "download/Verification.h"
#include "download/archive/InstallFolder.h"

// The BitTorrent mode of runVerify: the payload rechecked against the torrent file kept in
// folder; a repair lets the session fetch the failing pieces (from the swarm and the web
// seeds, under the player's limits and pause), then ends. The resume file is rewritten to what is
// on disk. Runs on runVerify's thread with the install folder held.
void verifyTorrentPayload(const InstallFolder& folder, bool repair, VerifyReport& report);
