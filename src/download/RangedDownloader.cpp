#include "download/RangedDownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <thread>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/HttpParsing.h"
#include "launch/Deployment.h"
#include "launch/LauncherState.h"
#include "platform/DurableAppender.h"
#include "platform/Files.h"
#include "platform/Host.h"

namespace {

constexpr int maxSends = 10;
constexpr const char* probeRange = "Range: bytes=0-1500";
constexpr size_t probeBytes = 1501;

std::atomic<long> connectSeconds{60};
std::atomic<long> stallSeconds{30};

float mebibytes(int64_t bytes)
{
    return static_cast<float>(bytes) * 9.5367431640625e-07f;
}

// Whole units of a double that may be huge (a clock far behind, a crawling transfer): the
// conversion to int is only defined inside int's range.
int truncatedToInt(double value)
{
    if (!(value < static_cast<double>(INT_MAX)))
        return value != value ? 0 : INT_MAX;
    if (!(value > static_cast<double>(INT_MIN)))
        return INT_MIN;
    return static_cast<int>(value);
}

// Cuts the file to `size` bytes, on disk before anything is appended behind them.
bool truncateFile(SharedFile& file, int64_t size)
{
    bool ok = false;
    const bool held = file.withFile([&](int fd) { ok = ::ftruncate(fd, size) == 0 && ::fdatasync(fd) == 0; });
    return held && ok;
}

// The size of the file as it is now, -1 when it cannot be known (the file was taken away).
int64_t currentSize(SharedFile& file)
{
    int64_t size = -1;
    file.withFile([&](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            size = static_cast<int64_t>(st.st_size);
    });
    return size;
}

}  // namespace

std::wstring networkErrorText(int code)
{
    if (code == HttpError::operationTimedOut())
        return localized(L"連線逾時");
    if (code == HttpError::couldNotResolve())
        return localized(L"找不到伺服器");
    if (code == HttpError::couldNotConnect())
        return localized(L"無法連線到伺服器");
    if (code == HttpError::peerFailedVerification())
        return localized(L"伺服器憑證驗證失敗");
    if (code == HttpError::sslConnectError())
        return localized(L"安全連線失敗");
    if (code == HttpError::tooManyRedirects())
        return localized(L"重新導向次數過多");
    if (code == HttpError::unsupportedProtocol())
        return localized(L"拒絕不安全的重新導向");
    if (bodyReadErrorName(code))
        return localized(L"連線中斷");
    return localized(L"網路錯誤 (代碼 %1)", {std::to_wstring(code)});
}

std::wstring amountsText(int64_t done, int64_t total)
{
    return localized(L"目前進度: %1 M / %2 M", {wideFixedText(mebibytes(done), 2), wideFixedText(mebibytes(total), 2)});
}

int32_t progressPercentOf(int64_t done, int64_t total)
{
    if (total <= 0)
        return 0;
    if (done >= total)
        return 100;
    // The single-precision share rounds a file a few bytes short up to 1: 100 is for every byte only.
    const double share = static_cast<double>(static_cast<float>(done) / static_cast<float>(total));
    const int value = truncatedToInt(share * 100.0);
    return value < 0 ? 0 : value > 99 ? 99 : value;
}

std::wstring transferText(int64_t done, int64_t total, int64_t bytesThisCall, double elapsedSeconds)
{
    const double speed = static_cast<double>(bytesThisCall / 1048576) / elapsedSeconds;
    if (!(speed > 0))
        return localized(L"目前進度: 0.00 M / 0.00 M [下載速度: 0.00 mb/s]\n剩餘時間: --小時--分--秒");
    double remaining = static_cast<double>((total - done) / 1048576) / speed;
    const int hours = truncatedToInt(remaining / 3600.0);
    remaining -= hours * 3600.0;
    const int minutes = truncatedToInt(remaining / 60.0);
    remaining -= minutes * 60.0;
    return amountsText(done, total) + localized(L" [下載速度: %1 mb/s]\n剩餘時間: %2小時%3分%4秒",
                                                {wideFixedText(speed, 2), wideIntegerText(hours, 2, '0'),
                                                 wideIntegerText(minutes, 2, '0'), wideFixedText(remaining, 2)});
}

std::wstring pausedText(int64_t done, int64_t total)
{
    std::wstring text = localized(L"已暫停下載\n");
    if (total > 0)
        text += amountsText(done, total);
    return text;
}

void setDownloadTimeouts(const DownloadTimeouts& timeouts)
{
    connectSeconds = timeouts.connectSeconds;
    stallSeconds = timeouts.stallSeconds;
}

DownloadTimeouts downloadTimeouts()
{
    return {connectSeconds.load(), stallSeconds.load()};
}

int sendWithRetry(const HttpRequest* request, HttpResult* last, int* refusals)
{
    if (refusals)
        *refusals = 0;
    if (!request)
        return 0;
    HttpRequest attempt = *request;
    attempt.onHead = [request](const HttpResponseHead& head) {
        if (head.status != 200 && head.status != 206)
            return false;
        return request->onHead ? request->onHead(head) : true;
    };
    int status = 0;
    for (int i = 0; i < maxSends; ++i) {
        HttpResult result = httpPerform(attempt);
        const bool answered = result.headReceived;
        if (answered)
            status = static_cast<int>(result.head.status);
        if (answered && status == 403 && refusals)
            ++*refusals;
        if (last)
            *last = std::move(result);
        if (answered && (status == 200 || status == 206))
            break;
        if (request->shouldStop && request->shouldStop())
            break;
    }
    return status;
}

std::wstring downloadEndingText(const DownloadReport& report)
{
    switch (report.ending) {
    case DownloadEnding::HttpStatus:
        return localized(L"伺服器回應 HTTP %1", {std::to_wstring(report.status)});
    case DownloadEnding::NetworkError:
        return networkErrorText(report.errorCode);
    case DownloadEnding::Quota:
        return localized(L"您今日嘗試下載次數太多,請稍後再下載");
    case DownloadEnding::NoTotal:
        return localized(L"伺服器沒有提供檔案大小");
    case DownloadEnding::RangeMismatch:
        return localized(L"伺服器回應的範圍不符");
    case DownloadEnding::EndedEarly:
        return localized(L"傳輸提前結束,檔案不完整");
    case DownloadEnding::LocalFileLonger:
        return localized(L"本機檔案比伺服器上的檔案大");
    case DownloadEnding::WriteFailed:
        return localized(L"無法寫入檔案");
    case DownloadEnding::Stopped:
        return localized(L"下載已停止");
    case DownloadEnding::Complete:
        return localized(L"下載完成");
    case DownloadEnding::Refused:
        break;
    }
    return localized(L"無法使用的下載位址");
}

int downloadFileRanged(std::atomic<bool>& stopRequested, std::atomic<int64_t>& downloadStartTime,
                       std::atomic<int32_t>& progressPercent, Host* owner, const std::wstring& url,
                       const std::wstring& fileName, const std::wstring& installDir, const std::wstring& userAgent,
                       DownloadReport* report, FileWatermark* writtenMark)
{
    DownloadReport unused;
    DownloadReport& outcome = report ? *report : unused;
    outcome = DownloadReport{};
    if (url.empty() || fileName.empty())
        return 0;
    const std::string localPath = wideToUtf8(installDir) + "/" + wideToUtf8(fileName);
    const auto target = splitDownloadUrl(url);
    if (!target)
        return 0;
    const std::string agent = wideToUtf8(userAgent.empty() ? std::wstring(defaultUserAgent) : userAgent);

    // Appending keeps what an earlier attempt left; a file that cannot be opened so is created anew.
    SharedFile& file = launcherState.currentDownloadFile;
    int64_t resumeOffset = 0;
    int fd = ::open(localPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            resumeOffset = st.st_size;
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        fd = ::open(localPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            outcome.ending = DownloadEnding::WriteFailed;
            return 0;
        }
        resumeOffset = 0;
    }
    if (!file.adopt(fd)) {
        outcome.ending = DownloadEnding::Stopped;
        return 0;  // the close sequence has already run
    }
    if (writtenMark)
        writtenMark->set(resumeOffset);
    auto finish = [&file, &outcome](int result, DownloadEnding ending) {
        outcome.ending = ending;
        file.release();
        return result;
    };
    auto stopped = [&stopRequested] { return stopRequested.load(std::memory_order_relaxed); };
    // An answer other than 200 or 206 after the ten sends. Only ten 403 answers are the quota; a stop
    // that cut the sends short is a stop, whatever the answers before it said.
    auto refusedEnding = [&](int status, const HttpResult& last, int refusals) {
        outcome.status = status;
        outcome.errorCode = last.errorCode;
        if (stopped())
            return finish(1, DownloadEnding::Stopped);
        if (status == 403 && refusals == maxSends) {
            outcome.ending = DownloadEnding::Quota;
            if (owner)
                owner->showMessage(Host::Question::TooManyAttempts, localized(L"您今日嘗試下載次數太多,請稍後再下載"),
                                   L"ERROR", Host::Buttons::Ok, Host::Icon::Error);
            file.release();
            stopRequested = true;
            return 0;
        }
        // A redirect that could not be followed names its error; any other answer its status.
        const bool redirectFailed = status >= 300 && status < 400 && last.errorCode != 0;
        return finish(0, status == 0 || redirectFailed ? DownloadEnding::NetworkError : DownloadEnding::HttpStatus);
    };

    HttpRequest base;
    base.url = target->requestUrl();
    base.userAgent = agent;
    base.caBundle = deployment().caBundle;
    base.connectTimeoutSeconds = connectSeconds.load();
    base.stallSeconds = stallSeconds.load();
    base.shouldStop = stopped;
    // What was asked for over TLS never continues in the clear.
    base.httpsOnly = target->tls;
    if (target->port != 443) {
        // Ask for the origin server's copy rather than a cache's.
        base.headers.push_back("Cache-Control: no-cache");
        base.headers.push_back("Pragma: no-cache");
    }

    // A pause holds the call here until the player goes on (true) or a stop comes (false). No
    // request is open meanwhile; the elapsed time of the speed text leaves the pause out.
    auto paused = [] { return launcherState.paused.load(std::memory_order_relaxed); };
    auto holdWhilePaused = [&](int64_t done, int64_t total) {
        if (!paused() || stopped())
            return !stopped();
        setDetailText(pausedText(done, total));
        launcherState.pauseHeld = true;
        const auto start = std::chrono::steady_clock::now();
        while (paused() && !stopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        launcherState.pauseHeld = false;
        const auto held = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        downloadStartTime += held.count();
        if (!stopped() && total > 0)
            setDetailText(amountsText(done, total));
        return !stopped();
    };

    // Probe: learn the total size. Its body is never read beyond the range asked for. A pause
    // that cuts its sends short sends it again after the pause.
    HttpRequest probe = base;
    probe.headers.push_back(probeRange);
    probe.maxBodyBytes = probeBytes;
    bool probePaused = false;
    probe.shouldStop = [&] {
        probePaused = !stopped() && paused();
        return stopped() || probePaused;
    };
    HttpResult probeResult;
    int refusals = 0;
    int probeStatus = 0;
    do {
        if (!holdWhilePaused(resumeOffset, 0))
            return finish(1, DownloadEnding::Stopped);
        probePaused = false;
        probeStatus = sendWithRetry(&probe, &probeResult, &refusals);
    } while (probePaused && !stopped());
    if (probeStatus != 200 && probeStatus != 206)
        return refusedEnding(probeStatus, probeResult, refusals);
    outcome.status = probeStatus;

    // A total the server does not state is never taken for a complete file.
    int64_t totalSize = 0;
    const auto probeRangeHeader = findContentRange(probeResult.head.rawHeaders);
    const auto probeLength = contentLength(probeResult.head);
    if (probeRangeHeader && probeRangeHeader->total)
        totalSize = *probeRangeHeader->total;
    else if (probeStatus == 200 && probeLength)
        totalSize = *probeLength;
    else
        return finish(0, DownloadEnding::NoTotal);
    outcome.totalSize = totalSize;

    setDetailText(amountsText(resumeOffset, totalSize));
    if (totalSize <= resumeOffset) {
        if (totalSize == resumeOffset) {
            progressPercent = 100;
            return finish(1, DownloadEnding::Complete);
        }
        return finish(1, DownloadEnding::LocalFileLonger);
    }
    if (stopped())
        return finish(1, DownloadEnding::Stopped);

    std::optional<DurableAppender> writer(std::in_place, file, writtenMark, resumeOffset);
    // A reader following the file never sees a byte count past the cut, not even for a moment.
    auto cutTo = [&](int64_t size) {
        if (writtenMark)
            writtenMark->set(std::min(writtenMark->value(), size));
        if (!truncateFile(file, size))
            return false;
        writer->rebase(size);
        return true;
    };
    int64_t done = resumeOffset;
    int64_t bytesThisCall = 0;
    int64_t requestOffset = resumeOffset;  // where the request in flight asked to start
    bool ranged = false;
    bool stopSeen = false;
    bool pauseSeen = false;
    bool writeFailed = false;
    bool unusableAnswer = false;
    ReceivePacer pacer;
    int64_t averagedLimit = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
    HttpRequest body = base;
    body.shouldStop = [&] {
        if (stopped())
            return true;
        pauseSeen = pauseSeen || paused();
        return pauseSeen;
    };
    body.onHead = [&](const HttpResponseHead& head) {
        if (stopped()) {
            stopSeen = true;
            return false;
        }
        if (head.status == 206) {
            // The answer must carry bytes the file lacks, of the same file: a range starting before
            // the file's end (a cache rounding to a block, or the whole file as a range) is used from
            // its first byte, one starting further on would leave a hole.
            const auto range = findContentRange(head.rawHeaders);
            if (!range) {
                unusableAnswer = ranged;
                return !ranged;
            }
            if (!range->first || *range->first > requestOffset || (range->total && *range->total != totalSize)) {
                unusableAnswer = true;
                return false;
            }
            if (*range->first < requestOffset) {
                if (!cutTo(*range->first)) {
                    writeFailed = true;
                    return false;
                }
                done = *range->first;
            }
        } else {
            // 200: the whole file from its first byte, of the size the probe announced.
            const auto length = contentLength(head);
            if (length && *length != totalSize) {
                unusableAnswer = true;
                return false;
            }
            if (ranged) {
                // The answer to a ranged request ignored the range: start the file over.
                if (!cutTo(0)) {
                    writeFailed = true;
                    return false;
                }
                done = 0;
            }
        }
        return true;
    };
    body.onBody = [&](const char* data, size_t size) {
        // Nothing past the total is written: a body longer than announced ends where the file does.
        const size_t room = static_cast<size_t>(totalSize - done);
        const size_t taken = size < room ? size : room;
        done += static_cast<int64_t>(taken);
        bytesThisCall += static_cast<int64_t>(taken);
        progressPercent = progressPercentOf(done, totalSize);
        if (taken > 0 && !writer->append(data, taken)) {
            writeFailed = true;
            return false;
        }
        // A new limit starts the average of the speed text over, so that the speed and the
        // remaining time show the rate the transfer now has, not a blend with the one before.
        const int64_t limit = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
        if (limit != averagedLimit) {
            averagedLimit = limit;
            bytesThisCall = 0;
            downloadStartTime = static_cast<int64_t>(std::time(nullptr));
        }
        const double elapsed = std::difftime(std::time(nullptr), static_cast<time_t>(downloadStartTime.load()));
        setDetailText(transferText(done, totalSize, bytesThisCall, elapsed));
        if (stopped()) {
            stopSeen = true;
            return false;
        }
        if (paused() || !pacer.take(static_cast<int64_t>(taken), [&] { return stopped() || paused(); })) {
            stopSeen = stopped();
            pauseSeen = !stopSeen;
            return false;
        }
        return taken == size;
    };

    // One request from the bytes on disk to the end; a pause ends it (what arrived stays on disk)
    // and the next one, after the pause, starts where the file then ends.
    HttpResult bodyResult;
    int bodyStatus = 0;
    bool onDisk = true;
    for (;;) {
        if (!holdWhilePaused(done, totalSize)) {
            stopSeen = true;
            break;
        }
        requestOffset = done;
        ranged = requestOffset > 0;
        HttpRequest request = body;
        if (ranged) {
            char header[256];
            std::snprintf(header, sizeof header, "Range: bytes=%llu-%llu",
                          static_cast<unsigned long long>(requestOffset), static_cast<unsigned long long>(totalSize));
            request.headers.push_back(header);
        }
        request.receiveBufferBytes = receiveBufferFor(launcherState.downloadRateLimit.load(std::memory_order_relaxed));
        pauseSeen = false;
        bodyStatus = sendWithRetry(&request, &bodyResult, &refusals);
        // Whatever arrived is on disk before anything else happens to the file.
        onDisk = writer->finish();
        if (!pauseSeen || stopped() || stopSeen || writeFailed || unusableAnswer || !onDisk || done >= totalSize)
            break;
    }
    writer.reset();
    if (bodyStatus != 200 && bodyStatus != 206)
        return refusedEnding(bodyStatus, bodyResult, refusals);
    outcome.status = bodyStatus;
    outcome.errorCode = bodyResult.errorCode;
    if (writeFailed)
        return finish(0, DownloadEnding::WriteFailed);
    if (unusableAnswer)
        return finish(0, DownloadEnding::RangeMismatch);
    // Complete is what the disk holds, never what the transfer says: a body that ended early (a
    // proxy closing the connection, a shorter range than asked for) leaves the file short.
    if (onDisk && currentSize(file) == totalSize) {
        progressPercent = 100;
        return finish(1, DownloadEnding::Complete);
    }
    if (progressPercent == 100)
        progressPercent = 99;
    // A stop is not a failure, but only what reached the disk may count: a last flush that failed
    // (the close sequence may have taken the file) leaves a file shorter than the progress says.
    if (stopSeen || (bodyResult.outcome == HttpOutcome::Aborted && stopped()))
        return finish(onDisk ? 1 : 0, DownloadEnding::Stopped);
    if (!onDisk)
        return finish(0, DownloadEnding::WriteFailed);
    if (bodyResult.outcome == HttpOutcome::Completed || bodyResult.outcome == HttpOutcome::Aborted)
        return finish(0, DownloadEnding::EndedEarly);
    if (const char* name = bodyReadErrorName(bodyResult.errorCode)) {
        // What arrived intact stays on disk for the next attempt.
        diagnostic("%s", name);
        flushDiagnostics();
    }
    return finish(0, DownloadEnding::NetworkError);
}

bool ReceivePacer::take(int64_t bytes, const std::function<bool()>& interrupted)
{
    std::unique_lock guard(lock_);
    int64_t limit = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
    if (limit <= 0) {
        limit_ = 0;
        return true;
    }
    auto now = Clock::now();
    if (limit != limit_) {
        limit_ = limit;
        balance_ = 0;
        last_ = now;
    }
    refill(now);
    balance_ -= static_cast<double>(bytes);
    while (balance_ < 0) {
        const double seconds = -balance_ / static_cast<double>(limit_);
        guard.unlock();
        if (interrupted())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(std::chrono::duration<double>(seconds),
                                                                            std::chrono::milliseconds(20)));
        guard.lock();
        now = Clock::now();
        refill(now);
        limit = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
        if (limit <= 0) {
            limit_ = 0;
            return true;
        }
        limit_ = limit;  // what is still owed is paid at the new limit from now on
    }
    return true;
}

void ReceivePacer::refill(Clock::time_point now)
{
    if (now > last_)
        balance_ += std::chrono::duration<double>(now - last_).count() * static_cast<double>(limit_);
    balance_ = std::min(balance_, static_cast<double>(limit_) / 8);
    last_ = std::max(last_, now);
}

size_t receiveBufferFor(int64_t limit)
{
    if (limit <= 0)
        return 0;
    return static_cast<size_t>(std::clamp<int64_t>(limit / 4, 16 * 1024, 256 * 1024));
}
