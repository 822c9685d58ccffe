/*
 * Has libtorrent hash an installed payload against its torrent file and reports the damaged files;
 * in a repair the same session then fetches the pieces that failed. How the files stand on disk is
 * noted before the session starts, and an alert loop records the failing pieces once the check
 * ends. After the loop, that early state, the pieces failing at the check and those still failing
 * decide together what counts as damaged and what as repaired. Resume data is requested last, from
 * the still open session.
 */
#include "download/BitTorrentVerify.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/Utils.h"
#include "download/BitTorrentSession.h"
#include "download/FetchLoop.h"
#include "launch/LauncherState.h"

// Verify and repair of a BitTorrent install: the payload checked against the torrent file kept in
// the install folder, without resume data, so that libtorrent hashes every piece on disk.
void verifyTorrentPayload(const InstallFolder& installFolder, bool repair, VerifyReport& report)
{
    auto& s = launcherState;
    const std::string& folder = installFolder.path();
    // The clamp keeps the index of the last URL inside the array; a count of zero leaves the name
    // empty, which ends in the problem reported below.
    const int urlCount = std::clamp<int>(s.urlCount, 0, static_cast<int>(s.urls.size()));
    const std::string torrentName = urlCount > 0 ? fileNameFromUrl(s.urls[static_cast<size_t>(urlCount - 1)]) : "";
    if (torrentName.empty() ||
        std::find(s.completedFiles.begin(), s.completedFiles.end(), torrentName) == s.completedFiles.end()) {
        report.problems.push_back("no torrent file is recorded for this install");
        return;
    }
    const std::string resumeFilePath = installFolder.archivePath(resumeFileName);
    try {
        const auto loaded = loadTorrentFile(installFolder.archivePath(torrentName));
        if (!loaded) {
            report.problems.push_back(torrentName + ": the torrent file cannot be read (" + loaded.reason() + ")");
            return;
        }
        const std::shared_ptr<lt::torrent_info>& ti = *loaded;
        const lt::file_storage& files = ti->files();
        // How each file stands before the session opens any of them.
        std::vector<std::optional<DamagedFile::Reason>> standing(static_cast<size_t>(files.num_files()));
        // Noted now because a repair creates and fills files, after which a missing one would look
        // present. Links are not followed, so a link counts as Missing; a size that cannot be read
        // becomes -1 and counts as Size.
        for (lt::file_index_t f(0); f < files.end_file(); ++f) {
            std::error_code error;
            const std::string onDisk = folder + "/" + files.file_path(f);
            const auto status = std::filesystem::symlink_status(onDisk, error);
            if (error || !std::filesystem::is_regular_file(status))
                standing[static_cast<size_t>(static_cast<int>(f))] = DamagedFile::Reason::Missing;
            else if (static_cast<int64_t>(std::filesystem::file_size(onDisk, error)) != files.file_size(f))
                standing[static_cast<size_t>(static_cast<int>(f))] = DamagedFile::Reason::Size;
        }
        lt::add_torrent_params params;
        params.ti = ti;
        params.save_path = folder;
        // A repair takes the failing pieces from the web seeds as well as from the swarm.
        params.url_seeds = s.webSeeds;
        // A check alone connects to nobody: the torrent pauses once its pieces are hashed (and
        // stays auto-managed until then: the session starts checks of managed torrents only).
        if (!repair)
            params.flags |= lt::torrent_flags::stop_when_ready;
        lt::session session{lt::session_params(sessionSettings())};
        // A repair follows the player's speed limits and pause like an install.
        SessionControls controls(session);
        session.async_add_torrent(std::move(params));
        s.busyAnimation = 0;
        s.workingIndicator = true;

        lt::torrent_handle handle;
        bool checked = false;
        bool finished = false;
        std::string failure;
        std::vector<lt::piece_index_t> failing;
        // The status carries the piece bits only when query_pieces asks for them. The list is
        // rebuilt on each call, so it holds the present failures and not a sum.
        auto recordFailing = [&] {
            const lt::torrent_status st = handle.status(lt::torrent_handle::query_pieces);
            failing.clear();
            for (lt::piece_index_t p(0); p < files.end_piece(); ++p) {
                if (!st.pieces.get_bit(p))
                    failing.push_back(p);
            }
        };
        // A check alone ends with the checked alert. A repair with three failing pieces goes on
        // until the finished alert; with none it ends right after the check. A stop or a failure
        // ends either one.
        while (!s.stopRequested && failure.empty() && !(checked && (finished || !repair || failing.empty()))) {
            session.wait_for_alert(alertPollPeriod);
            std::vector<lt::alert*> alerts;
            session.pop_alerts(&alerts);
            for (lt::alert* a : alerts) {
                if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
                    if (added->error)
                        failure = added->message();
                    handle = added->handle;
                } else if (lt::alert_cast<lt::torrent_checked_alert>(a)) {
                    checked = true;
                    recordFailing();
                    report.bytesRead = static_cast<uint64_t>(files.total_size());
                } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
                    // A finish counts only after the check. One that comes earlier is not missed:
                    // if every piece passed, the empty failing list ends the loop.
                    finished = checked;
                } else if (auto* error = lt::alert_cast<lt::torrent_error_alert>(a)) {
                    failure = error->message();
                } else if (auto* update = lt::alert_cast<lt::state_update_alert>(a);
                           update && !update->status.empty()) {
                    bool ignored = false;
                    showStatus(update->status.front(), ignored, controls);
                }
            }
            // libtorrent posts a state update only when asked, so each round requests the one that
            // a later round shows.
            session.post_torrent_updates();
            controls.apply();
        }
        if (!failure.empty()) {
            report.problems.push_back(failure);
            return;
        }
        // Without a failure, only a stop can end the loop before the check is complete; there is
        // then no result to report per file.
        if (!handle.is_valid() || !checked) {
            report.stopped = true;
            return;
        }
        // Copied before the list is rebuilt, since the report needs both states. The second
        // reading also follows a stopped repair, so pieces fetched up to then count.
        const std::vector<lt::piece_index_t> failedAtCheck = failing;
        if (repair && !failedAtCheck.empty())
            recordFailing();
        report.bytesFetched = static_cast<uint64_t>(handle.status().total_payload_download);
        report.archiveBytes = static_cast<uint64_t>(files.total_size());

        // The files that had failing pieces, and whether they are whole now.
        for (lt::file_index_t f(0); f < files.end_file(); ++f) {
            // Padding only aligns the next file to a piece boundary and belongs to no installed
            // file, so it is neither counted nor reported.
            if (files.pad_file_at(f))
                continue;
            ++report.filesChecked;
            report.payload.push_back(files.file_path(f));
            const int64_t size = files.file_size(f);
            const auto before = standing[static_cast<size_t>(static_cast<int>(f))];
            std::error_code error;
            const bool regular = std::filesystem::is_regular_file(
                std::filesystem::symlink_status(folder + "/" + files.file_path(f), error));
            // True when a listed piece overlaps this file. With 16384-byte pieces, a file of 30000
            // bytes at offset 20000 covers pieces 1 to 3, and piece 1 is shared with the data
            // before it, so one bad piece can mark several files. An empty file has no last byte
            // to map and touches none.
            auto touches = [&](const std::vector<lt::piece_index_t>& pieces) {
                if (size == 0)
                    return false;
                const lt::piece_index_t first = files.map_file(f, 0, 0).piece;
                const lt::piece_index_t last = files.map_file(f, size - 1, 0).piece;
                return std::any_of(pieces.begin(), pieces.end(),
                                   [&](lt::piece_index_t p) { return p >= first && p <= last; });
            };
            // The early state is needed besides the pieces: a missing empty file, or one with
            // extra bytes at its end, makes no piece fail.
            if (!touches(failedAtCheck) && !before)
                continue;
            DamagedFile damaged;
            damaged.path = files.file_path(f);
            damaged.reason = before.value_or(DamagedFile::Reason::Content);
            // No piece can vouch for an empty file, so it must exist as a regular file by now.
            damaged.repaired = repair && !touches(failing) && (size != 0 || regular);
            report.repaired += damaged.repaired ? 1 : 0;
            report.damaged.push_back(std::move(damaged));
        }
        // A stop that comes once nothing is failing any more leaves a complete result and is not
        // reported.
        report.stopped = s.stopRequested && repair && !failing.empty();
        // The resume file describes what is on disk now, so that the next delivery trusts no piece
        // that failed.
        handle.save_resume_data();
        // The save is asynchronous, so its answer has to be collected from the alerts before the
        // session goes; a stop ends this wait without writing.
        awaitResumeData(session, resumeFilePath, finalResumeSaveLimit, true);
        session.pause();
    } catch (const std::exception& e) {
        report.problems.push_back(std::string("BitTorrent session failed: ") + e.what());
    }
}
