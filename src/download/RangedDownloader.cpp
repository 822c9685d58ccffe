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
#include <memory>
#include <optional>
#include <utility>

#include "common/Diagnostics.h"
#include "common/Format.h"
#include "common/Texts.h"
#include "common/Utils.h"
#include "download/HeadStart.h"
#include "download/HttpParsing.h"
#include "download/RangeWindow.h"
#include "download/ResumeValidator.h"
#include "download/archive/InstallFolder.h"
#include "launch/LauncherState.h"
#include "platform/DurableAppender.h"
#include "platform/Files.h"
#include "platform/Host.h"

namespace {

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

// One call of downloadFileRanged, in its steps: open the local file, probe the total, then receive
// the body (head and body of each answer) until the file is complete or the call ends.
class RangedTransfer {
public:
    RangedTransfer(std::atomic<bool>& stopRequested, std::atomic<int64_t>& downloadStartTime,
                   std::atomic<int32_t>& progressPercent, Host* owner, DownloadReport& outcome,
                   FileWatermark* writtenMark)
        : stopRequested_(stopRequested), downloadStartTime_(downloadStartTime), progressPercent_(progressPercent),
          owner_(owner), outcome_(outcome), writtenMark_(writtenMark), pauseHold_(stopRequested)
    {
    }

    int run(const std::wstring& url, const InstallFolder& folder, const std::string& fileName,
            const std::wstring& userAgent);

private:
    bool open(const std::string& localPath);
    std::optional<int> probe();
    bool head(const HttpResponseHead& head);
    bool accept(const char* data, size_t size);
    bool body(const char* data, size_t size);
    int receive();
    std::optional<int> receiveInWindow();

    int finish(int result, DownloadEnding ending);
    int refusedEnding(int status, const HttpResult& last, int refusals);
    bool holdWhilePaused(int64_t done, int64_t total);
    bool cutTo(int64_t size);
    bool keepValidator(const std::string& answered, bool fromFirstByte);
    bool startOver();
    bool stopped() const { return stopRequested_.load(std::memory_order_relaxed); }
    static bool paused() { return launcherState.paused.load(std::memory_order_relaxed); }

    std::atomic<bool>& stopRequested_;
    std::atomic<int64_t>& downloadStartTime_;
    std::atomic<int32_t>& progressPercent_;
    Host* const owner_;
    DownloadReport& outcome_;
    FileWatermark* const writtenMark_;
    SharedFile& file_ = launcherState.currentDownloadFile;
    PauseHold pauseHold_;
    HttpRequest base_;
    std::string hostKey_;  // the server, for the connections its files are fetched over
    std::string localPath_;
    std::string name_;       // the file's name in the URL, for the terminal
    std::string validator_;  // the version the bytes on disk are of (kept beside the file), empty when unknown

    int64_t totalSize_ = 0;
    int64_t resumeOffset_ = 0;
    std::optional<DurableAppender> writer_;
    int64_t done_ = 0;
    int64_t bytesThisCall_ = 0;
    int64_t requestOffset_ = 0;  // where the request in flight asked to start
    int64_t averagedLimit_ = 0;
    int refusals_ = 0;
    bool ranged_ = false;
    bool stopSeen_ = false;
    bool pauseSeen_ = false;
    bool writeFailed_ = false;
    bool unusableAnswer_ = false;
    bool replaced_ = false;     // the answer in flight is of another version than the bytes on disk
    bool startedOver_ = false;  // a body answer of another version has started the file over
    ReceivePacer pacer_;
    std::unique_ptr<HeadStart> headStart_;  // the probe and the first chunks, fetched ahead
};

int RangedTransfer::finish(int result, DownloadEnding ending)
{
    outcome_.ending = ending;
    // A complete file resumes nothing: its version need not be kept.
    if (ending == DownloadEnding::Complete)
        keepResumeValidator(localPath_, {});
    file_.release();
    return result;
}

// An answer other than 200 or 206 after the ten sends. Only ten 403 answers are the quota; a stop
// that cut the sends short is a stop, whatever the answers before it said.
int RangedTransfer::refusedEnding(int status, const HttpResult& last, int refusals)
{
    outcome_.status = status;
    outcome_.errorCode = last.errorCode;
    if (stopped())
        return finish(1, DownloadEnding::Stopped);
    if (status == 403 && refusals == maxSends) {
        outcome_.ending = DownloadEnding::Quota;
        if (owner_)
            owner_->showMessage(Host::Question::TooManyAttempts, localized(L"您今日嘗試下載次數太多,請稍後再下載"),
                                L"ERROR", Host::Buttons::Ok, Host::Icon::Error);
        file_.release();
        stopRequested_ = true;
        return 0;
    }
    // A redirect that could not be followed names its error; any other answer its status.
    const bool redirectFailed = status >= 300 && status < 400 && last.errorCode != 0;
    return finish(0, status == 0 || redirectFailed ? DownloadEnding::NetworkError : DownloadEnding::HttpStatus);
}

// A pause holds the call here until the player goes on (true) or a stop comes (false). No request
// is open meanwhile; the elapsed time of the speed text leaves the pause out.
bool RangedTransfer::holdWhilePaused(int64_t done, int64_t total)
{
    if (!paused() || stopped())
        return !stopped();
    std::chrono::steady_clock::duration held{};
    const bool goOn = pauseHold_.hold(pausedText(done, total), &held);
    downloadStartTime_ += std::chrono::round<std::chrono::seconds>(held).count();
    if (goOn && total > 0)
        setDetailText(amountsText(done, total));
    return goOn;
}

// Cuts the file; a reader following it never sees a byte count past the cut, not even for a moment.
bool RangedTransfer::cutTo(int64_t size)
{
    if (writtenMark_)
        writtenMark_->set(std::min(writtenMark_->value(), size));
    if (!truncateFile(file_, size))
        return false;
    writer_->rebase(size);
    return true;
}

// The answer whose bytes the file goes on with names its version: it is kept beside the file, on
// disk before the first of those bytes is appended, so that a resume after a kill asks for that
// version. An answer without a validator leaves the file without one when the file starts with it,
// and the one kept when it goes on from bytes already on disk. False when it could not be kept.
bool RangedTransfer::keepValidator(const std::string& answered, bool fromFirstByte)
{
    if (answered == validator_ || (answered.empty() && !fromFirstByte))
        return true;
    if (!keepResumeValidator(localPath_, answered))
        return false;
    validator_ = answered;
    return true;
}

// The server's file is not the version the bytes on disk are of: they go, on disk before the new
// version's validator is kept (a kill in between leaves an empty file, which resumes nothing).
bool RangedTransfer::startOver()
{
    diagnostic("%s changed on the server since the partial download; starting it over\n", name_.c_str());
    if (writtenMark_)
        writtenMark_->set(0);
    if (writer_ ? !cutTo(0) : !truncateFile(file_, 0))
        return false;
    done_ = resumeOffset_ = 0;
    return true;
}

// Appending keeps what an earlier attempt left; a file that cannot be opened so is created anew.
bool RangedTransfer::open(const std::string& localPath)
{
    int fd = ::open(localPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            resumeOffset_ = st.st_size;
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        fd = ::open(localPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            outcome_.ending = DownloadEnding::WriteFailed;
            return false;
        }
        resumeOffset_ = 0;
    }
    if (!file_.adopt(fd)) {
        outcome_.ending = DownloadEnding::Stopped;
        return false;  // the close sequence has already run
    }
    if (writtenMark_)
        writtenMark_->set(resumeOffset_);
    return true;
}

// Learns the total size. Its body is never read beyond the range asked for. A pause that cuts its
// sends short sends it again after the pause. A result when the call ends here.
std::optional<int> RangedTransfer::probe()
{
    HttpRequest probe = probeRequest(base_);
    const bool pinned = resumeOffset_ > 0 && !validator_.empty();
    if (pinned)
        probe.headers.push_back(ifRangeHeader(validator_));
    bool probePaused = false;
    probe.shouldStop = [&] {
        probePaused = !stopped() && paused();
        return stopped() || probePaused;
    };
    HttpResult probeResult;
    int probeStatus = 0;
    if (headStart_) {
        probeResult = headStart_->probeResult;
        probeStatus = headStart_->probeStatus;
    }
    while (!headStart_) {
        if (!holdWhilePaused(resumeOffset_, 0))
            return finish(1, DownloadEnding::Stopped);
        probePaused = false;
        probeStatus = sendWithRetry(&probe, &probeResult, &refusals_);
        if (!probePaused || stopped())
            break;
    }
    if (probeStatus != 200 && probeStatus != 206)
        return refusedEnding(probeStatus, probeResult, refusals_);
    outcome_.status = probeStatus;

    // A total the server does not state is never taken for a complete file.
    const auto probeRangeHeader = findContentRange(probeResult.head.rawHeaders);
    const auto probeLength = contentLength(probeResult.head);
    if (probeRangeHeader && probeRangeHeader->total)
        totalSize_ = *probeRangeHeader->total;
    else if (probeStatus == 200 && probeLength)
        totalSize_ = *probeLength;
    else
        return finish(0, DownloadEnding::NoTotal);
    outcome_.totalSize = totalSize_;

    // The whole file to a probe that named the version on disk (If-Range), or a range of another
    // version (a server that ignores If-Range): the bytes on disk are of a file the server no longer
    // has, and are never continued with the new one.
    const std::string answered = resumeValidator(probeResult.head);
    if (pinned && (probeStatus == 200 || (!answered.empty() && answered != validator_)) && !startOver())
        return finish(0, DownloadEnding::WriteFailed);
    if (!keepValidator(answered, resumeOffset_ == 0))
        return finish(0, DownloadEnding::WriteFailed);

    setDetailText(amountsText(resumeOffset_, totalSize_));
    if (totalSize_ <= resumeOffset_) {
        if (totalSize_ == resumeOffset_) {
            progressPercent_ = 100;
            return finish(1, DownloadEnding::Complete);
        }
        return finish(1, DownloadEnding::LocalFileLonger);
    }
    if (stopped())
        return finish(1, DownloadEnding::Stopped);
    return std::nullopt;
}

bool RangedTransfer::head(const HttpResponseHead& head)
{
    if (stopped()) {
        stopSeen_ = true;
        return false;
    }
    if (head.status == 206) {
        // The answer must carry bytes the file lacks, of the same file: a range starting before the
        // file's end (a cache rounding to a block, or the whole file as a range) is used from its
        // first byte, one starting further on would leave a hole.
        const auto range = findContentRange(head.rawHeaders);
        if (!range) {
            unusableAnswer_ = ranged_;
            return !ranged_;
        }
        if (!range->first || *range->first > requestOffset_ || (range->total && *range->total != totalSize_)) {
            unusableAnswer_ = true;
            return false;
        }
        const std::string answered = resumeValidator(head);
        if (ranged_ && !validator_.empty() && !answered.empty() && answered != validator_) {
            // A range of another version (the server ignored If-Range): the file starts over with
            // a request for the whole of it, once a call (a server whose versions change under
            // every request ends the call).
            unusableAnswer_ = startedOver_;
            if (!startedOver_) {
                startedOver_ = replaced_ = true;
                writeFailed_ = !startOver() || !keepValidator(answered, true);
            }
            return false;
        }
        if (*range->first < requestOffset_) {
            if (!cutTo(*range->first)) {
                writeFailed_ = true;
                return false;
            }
            done_ = *range->first;
        }
        if (!keepValidator(answered, done_ == 0)) {
            writeFailed_ = true;
            return false;
        }
    } else {
        // 200: the whole file from its first byte, of the size the probe announced.
        const auto length = contentLength(head);
        if (length && *length != totalSize_) {
            unusableAnswer_ = true;
            return false;
        }
        if (ranged_) {
            // The answer to a ranged request ignored the range, or the version it named (If-Range)
            // is gone: start the file over.
            if (!cutTo(0)) {
                writeFailed_ = true;
                return false;
            }
            done_ = 0;
        }
        if (!keepValidator(resumeValidator(head), true)) {
            writeFailed_ = true;
            return false;
        }
    }
    return true;
}

// Counts and writes bytes that continue the file, and shows the progress. False when the write
// failed.
bool RangedTransfer::accept(const char* data, size_t size)
{
    done_ += static_cast<int64_t>(size);
    bytesThisCall_ += static_cast<int64_t>(size);
    progressPercent_ = progressPercentOf(done_, totalSize_);
    if (size > 0 && !writer_->append(data, size)) {
        writeFailed_ = true;
        return false;
    }
    // A new limit starts the average of the speed text over, so that the speed and the remaining
    // time show the rate the transfer now has, not a blend with the one before.
    const int64_t limit = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
    if (limit != averagedLimit_) {
        averagedLimit_ = limit;
        bytesThisCall_ = 0;
        downloadStartTime_ = static_cast<int64_t>(std::time(nullptr));
    }
    const double elapsed = std::difftime(std::time(nullptr), static_cast<time_t>(downloadStartTime_.load()));
    setDetailText(transferText(done_, totalSize_, bytesThisCall_, elapsed));
    return true;
}

bool RangedTransfer::body(const char* data, size_t size)
{
    // Nothing past the total is written: a body longer than announced ends where the file does.
    const size_t room = static_cast<size_t>(totalSize_ - done_);
    const size_t taken = size < room ? size : room;
    if (!accept(data, taken))
        return false;
    if (stopped()) {
        stopSeen_ = true;
        return false;
    }
    if (paused() || !pacer_.take(static_cast<int64_t>(taken), [&] { return stopped() || paused(); })) {
        stopSeen_ = stopped();
        pauseSeen_ = !stopSeen_;
        return false;
    }
    return taken == size;
}

// One request from the bytes on disk to the end; a pause ends it (what arrived stays on disk) and
// the next one, after the pause, starts where the file then ends.
int RangedTransfer::receive()
{
    writer_.emplace(file_, writtenMark_, resumeOffset_);
    done_ = resumeOffset_;
    averagedLimit_ = launcherState.downloadRateLimit.load(std::memory_order_relaxed);
    if (const auto ended = receiveInWindow())
        return *ended;
    HttpRequest request = base_;
    request.shouldStop = [this] {
        if (stopped())
            return true;
        pauseSeen_ = pauseSeen_ || paused();
        return pauseSeen_;
    };
    request.onHead = [this](const HttpResponseHead& answer) { return head(answer); };
    request.onBody = [this](const char* data, size_t size) { return body(data, size); };

    HttpResult bodyResult;
    int bodyStatus = 0;
    bool onDisk = true;
    for (;;) {
        if (!holdWhilePaused(done_, totalSize_)) {
            stopSeen_ = true;
            break;
        }
        requestOffset_ = done_;
        ranged_ = requestOffset_ > 0;
        HttpRequest attempt = request;
        if (ranged_) {
            attempt.headers.push_back(
                rangeHeader(static_cast<uint64_t>(requestOffset_), static_cast<uint64_t>(totalSize_)));
            if (!validator_.empty())
                attempt.headers.push_back(ifRangeHeader(validator_));
        }
        attempt.receiveBufferBytes = receiveBufferFor(launcherState.downloadRateLimit.load(std::memory_order_relaxed));
        pauseSeen_ = false;
        bodyStatus = sendWithRetry(&attempt, &bodyResult, &refusals_);
        // Whatever arrived is on disk before anything else happens to the file.
        onDisk = writer_->finish();
        // A file started over goes on at once with a request for the whole of it.
        if (std::exchange(replaced_, false) && !stopped() && !writeFailed_ && onDisk)
            continue;
        if (!pauseSeen_ || stopped() || stopSeen_ || writeFailed_ || unusableAnswer_ || !onDisk || done_ >= totalSize_)
            break;
    }
    writer_.reset();
    if (bodyStatus != 200 && bodyStatus != 206)
        return refusedEnding(bodyStatus, bodyResult, refusals_);
    outcome_.status = bodyStatus;
    outcome_.errorCode = bodyResult.errorCode;
    if (writeFailed_)
        return finish(0, DownloadEnding::WriteFailed);
    if (unusableAnswer_)
        return finish(0, DownloadEnding::RangeMismatch);
    // Complete is what the disk holds, never what the transfer says: a body that ended early (a
    // proxy closing the connection, a shorter range than asked for) leaves the file short.
    if (onDisk && currentSize(file_) == totalSize_) {
        progressPercent_ = 100;
        return finish(1, DownloadEnding::Complete);
    }
    if (progressPercent_ == 100)
        progressPercent_ = 99;
    // A stop is not a failure, but only what reached the disk may count: a last flush that failed
    // (the close sequence may have taken the file) leaves a file shorter than the progress says.
    if (stopSeen_ || (bodyResult.outcome == HttpOutcome::Aborted && stopped()))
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

// The body over several connections in an ordered window, for a file that has more than two chunks
// left to fetch. Nothing when the transfer goes on with one request from the end of the file (a
// server that ignores ranges, or that lets no connection stay).
std::optional<int> RangedTransfer::receiveInWindow()
{
    const DownloadConnections connections = downloadConnections();
    if (connections.most <= 1 || totalSize_ - done_ <= 2 * RangeWindow::chunkBytes(connections)) {
        headStart_.reset();
        return std::nullopt;
    }
    // A head start's window holds the file's first chunks already; any other starts now.
    std::optional<RangeWindow> own;
    RangeWindow* window = nullptr;
    if (headStart_ && headStart_->window && done_ == 0) {
        headStart_->deliver = [this](const char* data, size_t size) { return accept(data, size); };
        window = headStart_->window.get();
    } else {
        own.emplace(base_, hostKey_, totalSize_, pacer_, stopRequested_,
                    [this](const char* data, size_t size) { return accept(data, size); });
        own->pinVersion(validator_);
        window = &*own;
    }
    RangeWindow::Ending ending = RangeWindow::Ending::Stopped;
    bool onDisk = true;
    for (;;) {
        if (!holdWhilePaused(done_, totalSize_)) {
            ending = RangeWindow::Ending::Stopped;
            break;
        }
        ending = window->run(done_);
        // Whatever was handed on is on disk before anything else happens to the file.
        onDisk = writer_->finish();
        if (ending != RangeWindow::Ending::Paused || !onDisk)
            break;
    }
    if (ending == RangeWindow::Ending::OneConnection && onDisk && !stopped())
        return std::nullopt;
    writer_.reset();
    outcome_.status = 206;
    if (ending == RangeWindow::Ending::Complete && onDisk && currentSize(file_) == totalSize_) {
        progressPercent_ = 100;
        return finish(1, DownloadEnding::Complete);
    }
    if (progressPercent_ == 100)
        progressPercent_ = 99;
    if (ending == RangeWindow::Ending::Stopped || stopped())
        return finish(onDisk ? 1 : 0, DownloadEnding::Stopped);
    if (!onDisk || ending == RangeWindow::Ending::WriteFailed)
        return finish(0, DownloadEnding::WriteFailed);
    if (ending == RangeWindow::Ending::Mismatch)
        return finish(0, DownloadEnding::RangeMismatch);
    if (ending != RangeWindow::Ending::Failed)
        return finish(0, DownloadEnding::EndedEarly);
    const HttpResult last = window->lastFailure();
    outcome_.errorCode = last.errorCode;
    if (last.headReceived)
        outcome_.status = static_cast<int>(last.head.status);
    if (const char* name = bodyReadErrorName(last.errorCode)) {
        // What arrived in order stays on disk for the next attempt.
        diagnostic("%s", name);
        flushDiagnostics();
    }
    return finish(0, DownloadEnding::NetworkError);
}

int RangedTransfer::run(const std::wstring& url, const InstallFolder& folder, const std::string& fileName,
                        const std::wstring& userAgent)
{
    if (url.empty() || fileName.empty())
        return 0;
    const auto target = splitDownloadUrl(url);
    if (!target)
        return 0;
    localPath_ = folder.archivePath(fileName);
    name_ = target->path.substr(0, target->path.find('?'));
    name_.erase(0, name_.rfind('/') + 1);
    if (!open(localPath_))
        return 0;
    // The version the bytes on disk are of; an empty file is of none, whatever an earlier file
    // of that name left beside it.
    validator_ = resumeOffset_ > 0 ? readResumeValidator(localPath_) : std::string();
    if (resumeOffset_ == 0 && !keepResumeValidator(localPath_, {}))
        return finish(0, DownloadEnding::WriteFailed);
    base_ = downloadRequest(*target, userAgent);
    base_.shouldStop = [this] { return stopped(); };
    hostKey_ = target->host + ":" + std::to_string(target->port);
    // Bytes on disk are continued from where they end; a head start begins at the first byte.
    headStart_ = takeHeadStart(url);
    if (resumeOffset_ > 0)
        headStart_.reset();
    if (const auto ended = probe())
        return *ended;
    return receive();
}

}  // namespace

int downloadFileRanged(std::atomic<bool>& stopRequested, std::atomic<int64_t>& downloadStartTime,
                       std::atomic<int32_t>& progressPercent, Host* owner, const std::wstring& url,
                       const std::wstring& fileName, const std::wstring& installDir, const std::wstring& userAgent,
                       DownloadReport* report, FileWatermark* writtenMark)
{
    return downloadIntoFolder(stopRequested, downloadStartTime, progressPercent, owner, url, InstallFolder(installDir),
                              wideToUtf8(fileName), userAgent, report, writtenMark);
}

int downloadIntoFolder(std::atomic<bool>& stopRequested, std::atomic<int64_t>& downloadStartTime,
                       std::atomic<int32_t>& progressPercent, Host* owner, const std::wstring& url,
                       const InstallFolder& folder, const std::string& fileName, const std::wstring& userAgent,
                       DownloadReport* report, FileWatermark* writtenMark)
{
    DownloadReport unused;
    DownloadReport& outcome = report ? *report : unused;
    outcome = DownloadReport{};
    RangedTransfer transfer(stopRequested, downloadStartTime, progressPercent, owner, outcome, writtenMark);
    return transfer.run(url, folder, fileName, userAgent);
}
