#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class InstallFolder;

// The BitTorrent delivery; runs on the download worker. Fetches every configured URL into
// folder (the last one names the torrent file), then downloads the torrent there with a
// libtorrent session, saving resume data into ".VOXANE.part" in the install folder. Returns when
// the worker is to end: after a stop request, after a torrent error, or after the finish (at once
// when the host does not keep seeding after the finish, else when a stop is requested).
void runBitTorrentDelivery(const InstallFolder& folder);

// The first-line text for a torrent state (the numbers of libtorrent's torrent_status::state_t).
std::wstring stateName(int state);

// One torrent status as the session reports it.
struct TorrentProgress {
    int state = 0;
    int progressPpm = 0;              // parts per million
    int64_t totalDone = 0;            // bytes
    int64_t total = 0;                // bytes
    int32_t downloadPayloadRate = 0;  // bytes per second
    std::string currentTracker;       // UTF-8 URL of the last working tracker, empty before one answered
};

// What one status update puts on screen; an empty optional leaves that field as it was.
struct TorrentProgressDisplay {
    std::wstring statusText;
    std::optional<std::wstring> detailText;
    int32_t progressPercent = 0;
    std::optional<bool> workingIndicator;
    bool downloading = false;  // the update counts as "something was downloaded in this run"
};

// Pure: the texts and numbers for one status. Thread-agnostic.
TorrentProgressDisplay describeTorrentProgress(const TorrentProgress& status);

// Tests only: how often the running transfer asks for resume data (30 s unless changed).
void setResumeSaveIntervalForTesting(std::chrono::milliseconds interval);
