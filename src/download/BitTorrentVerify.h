#pragma once

#include "download/Verification.h"

// The BitTorrent mode of runVerify: the payload rechecked against the torrent file kept in the
// install folder; a repair lets the session fetch the failing pieces (from the swarm and the web
// seeds, under the player's limits and pause), then ends. The resume file is rewritten to what is
// on disk. Runs on runVerify's thread with the install folder held.
void verifyTorrentPayload(bool repair, VerifyReport& report);
