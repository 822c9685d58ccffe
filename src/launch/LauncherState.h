#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SharedFile.h"

class Host;

// Delivery modes as the remote configuration names them; stored as plain integers in
// downloadMode and in the settings file.
// What the configuration vouches for about one archive (its "files" member, keyed by the archive's
// name as the completed list records it). Each part may be absent.
struct VouchedArchive {
    int64_t size = -1;           // "size": bytes of the whole archive; -1 when not given
    std::string sha256;          // "sha256": 64 lowercase hex digits of the whole archive, or empty
    std::string manifest;        // "manifest": http(s) URL of the archive's entry list, or empty
    std::string manifestSha256;  // "manifestSha256": given exactly when manifest is
    bool operator==(const VouchedArchive&) const = default;
};

enum DeliveryMode : int32_t {
    NoDelivery = 0,
    Cdn = 1,   // "cdn"
    Bt = 2,    // "bt"
    Cdn2 = 3,  // "cdn2"
};

constexpr int detailTextCapacity = 500;  // wide characters, terminator included

// The one process-wide record through which the threads cooperate. Fields are accessed directly.
// Numbers and flags that one thread writes while another reads are atomics (relaxed is enough);
// statusText and detailText are guarded by textLock: hold it while replacing either text and while
// copying both for a frame, and do nothing else while holding it.
struct LauncherState {
    // Display fields, read by the renderer.
    std::atomic<int32_t> progressPercent{0};
    std::wstring statusText;
    std::wstring detailText;  // at most detailTextCapacity - 1 characters
    std::atomic<int32_t> busyAnimation{1};
    std::atomic<int32_t> busyBarX{0};
    std::atomic<bool> workingIndicator{false};

    // Control fields.
    std::atomic<bool> stopRequested{false};
    std::thread downloadThread;  // not joinable: no download worker was started
    Host* mainWindow = nullptr;  // the host bridge; set once by the front-end before any worker starts

    // The player's controls. Set from any thread (the window's menu, the console's options and
    // signals) at any moment; the deliveries read them as they go and apply a change to the
    // running transfer within a fraction of a second. Nothing of them is remembered here: a
    // front-end that keeps the player's choice stores it itself and sets it before the delivery.
    // Bytes per second, 0 for no limit: what the deliveries receive (HTTP and BitTorrent), and what
    // the BitTorrent session sends (its seeding included).
    std::atomic<int64_t> downloadRateLimit{0};
    std::atomic<int64_t> uploadRateLimit{0};
    // Set: the transfer comes to rest, keeping what it has (the HTTP request ends, its bytes stay on
    // disk; the BitTorrent session is paused), the detail text says so and the bar stays where it
    // is. Cleared: it goes on from there. A stop request ends a pause at once.
    std::atomic<bool> paused{false};
    // Written by the deliveries only: true while a pause is in effect (no HTTP request is open, the
    // BitTorrent session is paused); false again as soon as the transfer goes on.
    std::atomic<bool> pauseHeld{false};
    // Set by a delivery once every file of the game is in place (HTTP: the last archive extracted
    // and recorded; BitTorrent: the torrent finished), before it seeds; never cleared. What the
    // window's verify-and-repair waits for.
    std::atomic<bool> installComplete{false};
    // Entries of the archives extracted in this run that were not written on purpose (a name that
    // leaves the folder or is reserved, an encrypted entry); each has had its diagnostic line.
    std::atomic<int64_t> skippedEntries{0};
    // The HTTP delivery's bytes of this run: received from the server (directories, manifests,
    // entries, whole archives), and the size of the archives it brought up to date; entryUpdates
    // counts the archives it brought up to date entry by entry (an update).
    std::atomic<uint64_t> deliveredBytes{0};
    std::atomic<uint64_t> deliveredArchiveBytes{0};
    std::atomic<int64_t> entryUpdates{0};

    // Delivery fields, filled once by the startup worker from the remote configuration.
    int32_t downloadMode = NoDelivery;
    std::wstring userAgent;
    int32_t urlCount = 0;
    std::vector<std::string> urls;  // exactly urlCount UTF-8 texts
    bool urlsPresent = false;       // the configuration named "url" (an empty array included)
    // HTTP(S) servers holding the torrent's payload, added as web seeds to every torrent beside
    // its own url-list ("webSeeds"; a URL ending in "/" is a folder that holds the torrent's name).
    std::vector<std::string> webSeeds;
    // "files": what the configuration vouches for, by archive name (empty without the member).
    std::map<std::string, VouchedArchive> vouchedFiles;

    // Installation fields.
    std::wstring installDir;
    std::vector<std::string> completedFiles;  // only grows, in completion order
    std::string settingsText;
    SharedFile currentDownloadFile;  // the file the ranged downloader writes; see SharedFile.h
    std::atomic<int64_t> downloadStartTime{0};

    // Puts every field back to its initial value. For tests only: the program never resets it.
    void resetForTesting();
};

extern LauncherState launcherState;
extern std::mutex textLock;

// Whether the run was asked to stop: what every long task of the core polls. Any thread.
inline bool stopIsRequested()
{
    return launcherState.stopRequested.load(std::memory_order_relaxed);
}

// Replace a shared text as a whole, under textLock. setDetailText cuts the text to fit
// detailTextCapacity - 1 characters.
void setStatusText(std::wstring text);
void setDetailText(std::wstring text);
// Copies of both texts, taken together under textLock (for a frame, or a console redraw).
void copyTexts(std::wstring& status, std::wstring& detail);

// Built-in settings.
inline constexpr const char* gameCode = "VOXANE";
inline constexpr const wchar_t* defaultUserAgent =
    L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    L"Chrome/81.0.4044.138 Safari/537.36";
