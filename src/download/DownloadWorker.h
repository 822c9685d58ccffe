#pragma once

#include <chrono>
#include <string>
#include <string_view>

class InstallLock;

// The download worker thread's body: runs the delivery that downloadMode names (1 and 3 the HTTP
// delivery, 2 the BitTorrent delivery, anything else nothing). Returns 0.
int downloadWorker();

// The HTTP delivery: every URL names a zip archive, fetched resumably into installDir, extracted
// there, deleted and recorded in completedFiles and the settings file; a start and a final event.
// Download worker only.
void runHttpDelivery();

// Shared operations of both deliveries.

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
// Makes lock the one holder of installDir before a delivery writes into it, waiting while another
// process holds it (detailText says so; the host may give up, a stop ends the wait), then removes
// what an interrupted extraction left there. True when the delivery may go on: the folder is
// held, or it cannot be locked at all (a folder that cannot take the lock file cannot take the
// game either, and the delivery says why). False after a stop or when the host gave up.
bool holdInstallFolder(InstallLock& lock);
// Sleeps up to `limit`, waking within 100 ms of a stop request. True when a stop was requested.
bool waitUnlessStopped(std::chrono::milliseconds limit);

// Pauses between attempts at a file that did not complete: `first` after a failed attempt, doubled
// after every further one up to `longest`, and `first` again once an attempt got further. Tests
// shorten them.
void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);
// The two pauses as set; the BitTorrent delivery's preparation retries the same way.
std::chrono::milliseconds firstRetryDelay();
std::chrono::milliseconds longestRetryDelay();
