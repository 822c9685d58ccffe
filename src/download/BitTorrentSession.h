#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/Outcome.h"

// What the BitTorrent delivery and the BitTorrent verify share of a libtorrent session: its
// settings, the player's controls applied to it, the status on screen, and the torrent and resume
// files in the install folder. Only the BitTorrent files include this header (libtorrent stays
// behind them). Everything here runs on the thread that drives the session.

namespace lt = libtorrent;

inline constexpr auto alertPollPeriod = std::chrono::milliseconds(200);
// How long the finish waits for its final resume data before going on without it.
inline constexpr auto finalResumeSaveLimit = std::chrono::seconds(10);
inline constexpr const char* resumeFileName = ".VOXANE.part";

// Torrent and resume files come from the install folder, which anybody may have changed: read
// as regular files of a bounded size, like every file from outside.
inline constexpr size_t maxTorrentFileBytes = 64 << 20;

// The torrent file at path, or why it cannot be had ("is not a regular file", libtorrent's reason).
Result<std::shared_ptr<lt::torrent_info>> loadTorrentFile(const std::string& path);

// The resume file is replaced as a whole: a crash or a full disk leaves the previous one intact,
// never a cut one that would make the next run throw away all progress. The next run trusts the
// pieces it lists without reading them, and libtorrent writes pieces through the page cache: so the
// file system is flushed first, and a resume file never claims a piece that a power loss could
// still take. A failed write is not reported; the next save tries again.
void writeResumeFile(const std::string& path, const std::vector<char>& bytes);

// The session's settings: the alerts the loops read, file access through the page cache, the
// receive buffers, the user agent, the reconnect time, and the deployment's network switches.
lt::settings_pack sessionSettings();

// Applies the player's controls (launcherState's rate limits and pause) to the session whenever
// they change; called from the session's loops every few milliseconds. The limits are the
// session's own and hold for every peer: libtorrent leaves peers on a local network unlimited by
// default, but a private address is no proof of a link that spares the household's connection.
// A pause pauses the session (no peer is served or asked for anything); going on resumes it from
// the state it holds.
class SessionControls {
public:
    explicit SessionControls(lt::session& session);
    ~SessionControls();
    SessionControls(const SessionControls&) = delete;
    SessionControls& operator=(const SessionControls&) = delete;

    void apply();

    bool paused() const { return paused_; }
    // The amounts of the latest status, for the paused text.
    void noteAmounts(int64_t done, int64_t total)
    {
        totalDone_ = done;
        total_ = total;
    }
    // After the finish the completion text stays whatever the controls do.
    void noteFinished() { finished_ = true; }

private:
    lt::session& session_;
    int32_t down_ = -1;
    int32_t up_ = -1;
    bool paused_ = false;
    bool finished_ = false;
    int64_t totalDone_ = 0;
    int64_t total_ = 0;
};

// Puts one status update on screen (unless paused); downloadedThisRun is set once it shows a
// download under way.
void showStatus(const lt::torrent_status& st, bool& downloadedThisRun, SessionControls& controls);

// Waits (within limit, and only until a stop when untilStop) for the resume data just requested and
// writes it. At the finish it describes the complete torrent, so that a later run starts from it
// instead of the last periodic save; at a stop, what this run received.
void awaitResumeData(lt::session& session, const std::string& resumeFilePath, std::chrono::milliseconds limit,
                     bool untilStop);
