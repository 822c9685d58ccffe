#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "download/DownloadRequest.h"
#include "download/ReceivePacer.h"
#include "platform/HttpClient.h"

class FileWatermark;
class InstallFolder;
class Host;

// How a downloadFileRanged call ended, for the caller's retry decisions and texts.
enum class DownloadEnding {
    Complete,         // every byte of the file is on disk
    Stopped,          // a stop request ended the call
    HttpStatus,       // the server answered with another status than 200 or 206 (status)
    NetworkError,     // no usable answer: resolving, connecting, TLS, a redirect, a broken or stalled body
    Quota,            // ten 403 answers in a row: the daily quota is used up
    NoTotal,          // the server states no total size
    RangeMismatch,    // an answer for a range past the file's end, or for another total
    EndedEarly,       // the answer ended before the file reached its total
    LocalFileLonger,  // the local file is longer than the server's total
    WriteFailed,      // the file could not be opened or written
    Refused,          // an unusable URL or file name: nothing was opened
};

struct DownloadReport {
    DownloadEnding ending = DownloadEnding::Refused;
    int status = 0;         // the HTTP status of the latest answer, 0 when none came
    int errorCode = 0;      // the HTTP client's error code of the latest request, 0 when none
    int64_t totalSize = 0;  // the file's size on the server, 0 while unknown
};

// Downloads url into installDir/fileName, resuming from the bytes already on disk. Writes its
// progress texts into detailText. Runs on the download worker.
//
// Nonzero with progressPercent == 100 afterwards means the complete file is there: the bytes on
// disk were counted against the server's total when the call ended (a transfer that ends early,
// or an answer shorter than asked for, never counts), and the percentage stays below 100 while
// the file is short of its total. Ends with 0 on a failure, nonzero when the file is complete or a
// stop was requested (also a stop during the retried sends, which is never taken for a refusal);
// a local file longer than the total is left alone: nonzero, the percentage unchanged.
//
// A 206 answer whose range starts before the end of the file is used: the file is cut to the
// answer's first byte (on disk before anything is appended) and the answer appended. Bytes past
// the total are never written. `report`, when given, says how the call ended.
//
// The player's controls in launcherState apply as the call goes: the body is received no faster
// than downloadRateLimit (a change applies to the next piece), and a pause ends the request in
// flight (what arrived stays on disk), holds the call with pausedText in detailText and the
// percentage where it stands, and sends a new request from the end of the file when the pause is
// cleared. A held call is not a failure and costs none of the stall time-out; a stop ends it at
// once like any other stop.
//
// The file is written through launcherState.currentDownloadFile, which the close sequence may close
// at any moment. Received bytes are written as they arrive and synced to disk alongside the
// transfer (never more than 32 MiB behind); when the call returns, every byte counted in the
// file's size is on disk.
//
// writtenMark, when given, follows the file for a reader on another thread: set to the file's
// size when the call opens it, raised as received bytes are written, lowered before the file is
// cut. The call never closes it. Bytes it counts may not be on disk yet: a reader must not let
// anything it makes of them count before the call has returned with the file complete.
int downloadFileRanged(std::atomic<bool>& stopRequested, std::atomic<int64_t>& downloadStartTime,
                       std::atomic<int32_t>& progressPercent, Host* owner, const std::wstring& url,
                       const std::wstring& fileName, const std::wstring& installDir, const std::wstring& userAgent,
                       DownloadReport* report = nullptr, FileWatermark* writtenMark = nullptr);

// downloadFileRanged into the install folder as the core hands it on (UTF-8, converted once), under
// fileName (UTF-8): the same call, for the deliveries, the verify and the update.
int downloadIntoFolder(std::atomic<bool>& stopRequested, std::atomic<int64_t>& downloadStartTime,
                       std::atomic<int32_t>& progressPercent, Host* owner, const std::wstring& url,
                       const InstallFolder& folder, const std::string& fileName, const std::wstring& userAgent,
                       DownloadReport* report = nullptr, FileWatermark* writtenMark = nullptr);

// Gives the file at url a head start while the caller finishes the file before it: its probe and its
// first chunks (one window's worth at most, over the connections the server is known to take) are
// fetched into memory, and the next downloadFileRanged call for url whose local file is empty goes
// on from there without a probe of its own, so that the line does not stand idle between two files.
// Nothing is written before that call. A call for another URL, or for a file with bytes on disk,
// drops it; so do a stop, a pause (the call then probes for itself) and a later head start. One at
// a time; called by the thread that calls downloadFileRanged.
void startHeadStart(const std::wstring& url, const std::wstring& userAgent);
// Drops a head start no call took (its connections end). Called when the caller's files are done.
void dropHeadStart();

// Why a call that did not complete ended, as one line of the detail text in the program's words
// (no line end): the HTTP status, the network error, a short or mismatched answer.
std::wstring downloadEndingText(const DownloadReport& report);

// The detail text after each received piece: done and total in MiB, the speed in whole MiB
// received in this call per elapsed second, and the remaining time; the dashes text while the
// speed is not above 0.
std::wstring transferText(int64_t done, int64_t total, int64_t bytesThisCall, double elapsedSeconds);
// A request's network failure (the HTTP client's error code) in the program's words, one line.
std::wstring networkErrorText(int code);
// "目前進度: %.2f M / %.2f M" of done and total in MiB, in the C locale's form: the amounts line.
std::wstring amountsText(int64_t done, int64_t total);
// text with %1 and %2 as whole numbers, localized: the "N / M" counters of the verify, the repair
// and the update.
std::wstring counterText(const wchar_t* text, int64_t done, int64_t total);
// bytes in MiB with two decimals, in the C locale's form ("12.34"), as the verify, the repair and
// the update show amounts.
std::wstring mebibytesText(uint64_t bytes);
// The detail text while a pause holds the transfer: "已暫停下載" and, once the total is known,
// the amounts line of transferText.
std::wstring pausedText(int64_t done, int64_t total);
// done / total in single precision, in whole percent (truncated), kept within 0 to 100; below 100
// while done is short of total, however close (in single precision a 1 GiB file 20 bytes short
// would round to 100).
int32_t progressPercentOf(int64_t done, int64_t total);
