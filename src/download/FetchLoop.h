#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "download/RangedDownloader.h"
#include "download/archive/InstallFolder.h"

class FileWatermark;
class InstallLock;

// The fetch loop both deliveries share, and what goes with it: the configured list of files, the
// install folder held against other copies, the pauses between attempts and what they show.

// True when the text contains "http://" or "https://" anywhere (case-sensitive).
bool isAcceptedUrl(std::string_view url);
// The bytes behind the URL's last "/", query and fragment included. Names that would lead outside
// the install folder ("." and "..", or names containing a backslash, a colon or a zero byte) give
// the empty name, as does a URL ending in "/".
std::string fileNameFromUrl(std::string_view url);
// Appends name to completedFiles and rewrites the settings file with every recorded name.
void recordCompletedFile(const std::string& name);
// Shows installDir in the file manager through the host bridge; returns at once.
void openInstallFolder();
// Makes lock the one holder of folder before a delivery writes into it, waiting while another
// process holds it (detailText says so; the host may give up, a stop ends the wait), then removes
// what an interrupted extraction left there. True when the delivery may go on: the folder is
// held, or it cannot be locked in a folder that cannot be written (it cannot take the game either,
// and the delivery says why). False after a stop, when the host gave up, or when a writable folder
// cannot be locked at all (the host is told: Question::InstallFolderUnlockable).
bool holdInstallFolder(InstallLock& lock, const InstallFolder& folder);
// Sleeps up to `limit`, waking within 100 ms of a stop request. True when a stop was requested.
bool waitUnlessStopped(std::chrono::milliseconds limit);

// The pause between attempts that did not succeed, shared by the deliveries and the startup
// sequence's configuration request: firstRetryDelay after the first failure, doubled after every
// further one up to longestRetryDelay, firstRetryDelay again after restart(). While it waits, the
// caller's show(seconds) puts on screen why and in how many whole seconds (rounded up, counted down
// as they pass) the next attempt starts, so that nothing stands still without a word.
class RetryCountdown {
public:
    RetryCountdown();
    void restart();
    // Waits the current pause, then lengthens the next one. Ends early, false, when endsEarly()
    // comes true (checked before every second); true when a stop was requested.
    bool wait(const std::function<void(int64_t seconds)>& show, const std::function<bool()>& endsEarly = {});

private:
    std::chrono::milliseconds delay_;
};

// "<seconds> 秒後重新嘗試": the countdown's words.
std::wstring nextAttemptText(int64_t seconds);

// Paces the attempts at one file of a delivery with a RetryCountdown: while it waits, the detail
// text says why and in how many seconds the next attempt starts, and the bar and the amounts show
// the bytes already on disk (once a server has said how long the file is). Three attempts in a
// row that left the local file no longer because the server cannot continue it from where it
// stands (an answer for another range, a 416, an answer that ends at once, a local file longer
// than the server's) delete the file, so that the next attempt starts it over from byte 0.
// Attempts that failed for another reason (a server that is down, a refusal, a network error, a
// full disk) neither count nor break the row, and never cost the partial file. Download worker only.
class RetryPacer {
public:
    static constexpr int attemptsBeforeStartOver = 3;

    // A new file (the local path): the pauses and the count start over, the bar at 0.
    void startFile(const std::string& path);
    // Just before each attempt at the file: the bar shows what is on disk (below 100, so that an
    // attempt cut short never looks complete).
    void beforeAttempt();
    // After a download that did not complete (not after a stop): waits, except while the player
    // has paused the transfer (the next attempt then holds until the pause ends). True when a stop
    // was requested before or during the wait.
    bool waitAfterDownload(const DownloadReport& report);
    // After an archive that did not extract, or failed a check, and has been deleted: waits before it
    // is fetched again, the detail text giving reason.
    bool waitAfterFailedExtraction(const std::wstring& reason);

private:
    bool pause(const std::wstring& reason, bool startsOver);

    std::string path_;
    int64_t sizeBefore_ = 0;
    int64_t total_ = 0;  // the file's size as a server last stated it, 0 while unknown
    RetryCountdown countdown_;
    int idleAttempts_ = 0;
};

// Pauses between attempts at a file that did not complete: `first` after a failed attempt, doubled
// after every further one up to `longest`, and `first` again once an attempt got further. Tests
// shorten them.
void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);
// The two pauses as set; the BitTorrent delivery's preparation retries the same way.
std::chrono::milliseconds firstRetryDelay();
std::chrono::milliseconds longestRetryDelay();

// The detail text's first line when a downloaded archive did not extract and starts over.
inline constexpr const wchar_t* extractionFailedText = L"安裝檔解壓縮失敗";

// One file of the configured list, as fetchEveryFile hands it to its delivery.
struct ListedFile {
    int index = 0;  // in launcherState.urls
    std::wstring url;
    std::string name;       // fileNameFromUrl: what completedFiles records
    std::string localName;  // what it is downloaded under in the install folder
    std::string path;       // the install folder's archivePath(localName)
};

// How the files of a delivery are named in the install folder while they download.
enum class LocalNames {
    AsListed,  // under their names (the BitTorrent delivery's torrent file, which stays)
    Reserved,  // under archiveDownloadName, which no entry of an archive can take
};

// What an attempt at a file left for the pause after it: the download's ending, and why a downloaded
// archive was deleted when a check of it failed (empty for a failed extraction).
struct AttemptReport : DownloadReport {
    std::wstring failedCheck;
};

// What a delivery made of one attempt at a file.
enum class FileOutcome {
    Complete,          // done and recorded: on to the next file
    Incomplete,        // the download did not complete: the same file after a pause
    ExtractionFailed,  // downloaded but unusable, and deleted: fetched again after a pause
    GiveUp,            // the delivery ends here; it has said why
};

enum class FetchEnd { AllThere, Stopped, GaveUp };

// The fetch loop both deliveries share, on the download worker: the first urlCount URLs of
// launcherState.urls in order, each until it is complete. Before every round showCounter(files
// done) puts the counter on screen. Files whose names completedFiles records are skipped; an
// unusable URL (not http(s), not UTF-8) holds the loop until a stop. Every other file gets
// attempts, each started with a new start time and paced by one RetryPacer (the bar starts a new
// file at 0 and a file tried again at what is on disk; the pause says why and when, and a file the
// server cannot continue starts over).
// AllThere once every file is complete; Stopped after a stop request; GaveUp when an attempt did.
// The ending texts are the delivery's.
// With LocalNames::Reserved, a partial archive that a version before them left under the plain name
// is taken over (see adoptPlainPartial).
FetchEnd fetchEveryFile(const InstallFolder& folder, int urlCount, const std::function<void(int done)>& showCounter,
                        const std::function<FileOutcome(const ListedFile&, AttemptReport&)>& attempt,
                        LocalNames names = LocalNames::AsListed);

// The download of one listed file to its path with the worker's shared state (stop,
// progress, host, user agent): what an attempt starts with. True when the file is complete.
bool downloadListedFile(const InstallFolder& folder, const ListedFile& file, DownloadReport& report,
                        FileWatermark* writtenMark = nullptr);
