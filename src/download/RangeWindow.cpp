#include "download/RangeWindow.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "download/DownloadRequest.h"
#include "download/HttpParsing.h"
#include "launch/LauncherState.h"

namespace {

// Requests for one chunk in a row that bring nothing before the transfer counts as broken off.
constexpr int maxIdleAttempts = 10;
// How long a chunk that holds up the window may go without a byte, and how long it is left to the
// connection that took it over.
constexpr auto laggardTime = std::chrono::seconds(1);
// Connections are added while each one raises the rate by more than this share.
constexpr double growthWanted = 1.15;
// The rate is measured over this time (half of it when it shows growth), once every connection has
// bytes flowing (after this time at most: a connection's handshake is not its rate).
constexpr auto rampTick = std::chrono::milliseconds(200);

std::atomic<int> connectionsMost{4};
std::atomic<bool> connectionsRamp{true};
std::atomic<int64_t> connectionsChunk{0};

// The count of connections reached at each server, and whether adding more stopped paying there.
struct Learned {
    int count = 1;
    bool settled = false;
};
std::mutex learnedLock;
std::map<std::string, Learned>& learnedCounts()
{
    static std::map<std::string, Learned> counts;
    return counts;
}

}  // namespace

void setDownloadConnections(const DownloadConnections& connections)
{
    connectionsMost = std::clamp(connections.most, 1, RangeWindow::maxConnections);
    connectionsRamp = connections.ramp;
    connectionsChunk = std::max<int64_t>(connections.chunk, 0);
    std::lock_guard guard(learnedLock);
    learnedCounts().clear();
}

DownloadConnections downloadConnections()
{
    return {connectionsMost.load(), connectionsRamp.load(), connectionsChunk.load()};
}

namespace {

// The bytes of one chunk, in pages of their own: the heap would keep what a connection's thread
// freed in that thread's arena, and the program's memory would grow by the window several times
// over.
class ChunkMemory {
public:
    explicit ChunkMemory(size_t size) : size_(size)
    {
        void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
    }
    ~ChunkMemory()
    {
        if (data_)
            ::munmap(data_, size_);
    }
    ChunkMemory(const ChunkMemory&) = delete;
    ChunkMemory& operator=(const ChunkMemory&) = delete;
    char* get() const { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    char* data_ = nullptr;
};

// The memory of chunks handed on, kept for the next chunks, of this file and of the next one: every
// first touch of a fresh page costs a fault (on a virtual machine, far more), and with fresh pages
// for each chunk the window cost twice the processor time of one request. At most one window's
// worth is kept, for the process's life, like the connections.
class SpareChunks {
public:
    std::unique_ptr<ChunkMemory> take(size_t size)
    {
        {
            std::lock_guard guard(lock_);
            if (!spare_.empty() && spare_.back()->size() == size) {
                auto memory = std::move(spare_.back());
                spare_.pop_back();
                return memory;
            }
        }
        auto memory = std::make_unique<ChunkMemory>(size);
        return memory->get() ? std::move(memory) : nullptr;
    }
    void giveBack(std::unique_ptr<ChunkMemory> memory)
    {
        if (!memory)
            return;
        std::lock_guard guard(lock_);
        if (!spare_.empty() && spare_.back()->size() != memory->size())
            spare_.clear();  // chunks of another size from now on
        if (spare_.size() * memory->size() < static_cast<size_t>(RangeWindow::windowBytes))
            spare_.push_back(std::move(memory));
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<ChunkMemory>> spare_;
};

SpareChunks& spareChunks()
{
    static SpareChunks* const spare = new SpareChunks;  // never destroyed: a window may outlive main
    return *spare;
}

}  // namespace

struct RangeWindow::Chunk {
    int64_t first = 0;
    int64_t size = 0;
    std::unique_ptr<ChunkMemory> data;
    int64_t received = 0;   // bytes from first on that arrived
    int64_t delivered = 0;  // of those, handed on
    bool owned = false;     // a connection is asking for it
    unsigned generation = 0;
    Clock::time_point assigned{}, lastArrival{};
    int64_t receivedAtAssign = 0;
    int idleAttempts = 0;
    bool complete() const { return received == size; }
};

RangeWindow::RangeWindow(HttpRequest base, std::string hostKey, int64_t total, ReceivePacer& pacer,
                         const std::atomic<bool>& stopRequested, std::function<bool(const char*, size_t)> deliver)
    : base_(std::move(base)), hostKey_(std::move(hostKey)), total_(total), pacer_(pacer), stopRequested_(stopRequested),
      deliver_(std::move(deliver)), settings_(downloadConnections()), chunkBytes_(chunkBytes(settings_)),
      stallTime_(std::max(1L, base_.stallSeconds)),
      maxChunks_(static_cast<size_t>(std::max<int64_t>(1, windowBytes / chunkBytes_)))
{
    most_ = settings_.most;
    rateAt_.assign(static_cast<size_t>(most_) + 1, 0.0);
}

RangeWindow::~RangeWindow()
{
    quit_ = true;
    changed_.notify_all();
    room_.notify_all();
    for (auto& thread : threads_)
        thread.join();
    for (auto& chunk : chunks_)
        spareChunks().giveBack(std::move(chunk->data));
}

int64_t RangeWindow::chunkBytes(const DownloadConnections& settings)
{
    if (settings.chunk > 0)
        return std::min<int64_t>(settings.chunk, windowBytes);
    const int64_t share = windowBytes / (std::clamp(settings.most, 1, maxConnections) + 1);
    return std::clamp<int64_t>(share / (64 << 10) * (64 << 10), 1 << 20, 8 << 20);
}

HttpResult RangeWindow::lastFailure() const
{
    std::lock_guard guard(lock_);
    return lastFailure_;
}

bool RangeWindow::interrupted() const
{
    return quit_.load(std::memory_order_relaxed) || stopRequested_.load(std::memory_order_relaxed) ||
           launcherState.paused.load(std::memory_order_relaxed);
}

// Called with lock_ held.
std::shared_ptr<RangeWindow::Chunk> RangeWindow::assign(Clock::time_point now)
{
    auto take = [&](const std::shared_ptr<Chunk>& chunk) {
        chunk->owned = true;
        chunk->assigned = now;
        chunk->lastArrival = now;
        chunk->receivedAtAssign = chunk->received;
        return chunk;
    };
    // A chunk left by its connection, the earliest first.
    for (const auto& chunk : chunks_)
        if (!chunk->owned && !chunk->complete())
            return take(chunk);
    // The next chunk, while the window has room for it: a chunk's memory is free again once every
    // byte of it has been handed on.
    if (next_ < total_) {
        const bool room = chunks_.size() < maxChunks_;
        roomWanted_ = roomWanted_ || !room;
        if (room) {
            auto chunk = std::make_shared<Chunk>();
            chunk->first = next_;
            chunk->size = std::min(chunkBytes_, total_ - next_);
            chunk->data = spareChunks().take(static_cast<size_t>(chunkBytes_));
            if (!chunk->data)
                return nullptr;  // no memory for it now: the connections in flight go on
            next_ += chunk->size;
            chunks_.push_back(chunk);
            return take(chunk);
        }
    }
    // Nothing else to do: the earliest chunk still arriving, when its connection falls behind.
    const auto head = std::find_if(chunks_.begin(), chunks_.end(), [](const auto& c) { return !c->complete(); });
    if (head == chunks_.end() || now - (*head)->assigned < laggardTime)
        return nullptr;
    const Chunk& chunk = **head;
    const double ownerSeconds = std::chrono::duration<double>(now - chunk.assigned).count();
    const double ownerRate = static_cast<double>(chunk.received - chunk.receivedAtAssign) / ownerSeconds;
    if (now - chunk.lastArrival < laggardTime && !(chunkRate_ > 0 && ownerRate < chunkRate_ / 3))
        return nullptr;
    ++(*head)->generation;  // its connection ends its request
    return take(*head);
}

RangeWindow::Verdict RangeWindow::fetch(const std::shared_ptr<Chunk>& chunk, unsigned generation, HttpResult& result,
                                        bool& flowing)
{
    const int64_t from = chunk->first + chunk->received;
    HttpRequest request = base_;
    request.headers.push_back(
        rangeHeader(static_cast<uint64_t>(from), static_cast<uint64_t>(chunk->first + chunk->size - 1)));
    if (!validator_.empty())
        request.headers.push_back(ifRangeHeader(validator_));
    request.receiveBufferBytes = receiveBufferFor(launcherState.downloadRateLimit.load(std::memory_order_relaxed));
    auto takenAway = [&] {
        std::lock_guard guard(lock_);
        return chunk->generation != generation;
    };
    request.shouldStop = [&] { return interrupted() || takenAway(); };
    Verdict verdict = Verdict::Served;
    request.onHead = [&](const HttpResponseHead& head) {
        if (head.status == 200) {
            verdict = Verdict::WholeFile;
            return false;
        }
        if (head.status != 206) {
            verdict = Verdict::Refused;
            return false;
        }
        const auto range = findContentRange(head.rawHeaders);
        const std::string answered = validator_.empty() ? std::string() : resumeValidator(head);
        if (!range || (range->first && *range->first < from) || (!answered.empty() && answered != validator_)) {
            // A range without its bounds, or from further back (a cache rounding to a block), or of
            // another version: one request from the end of the file deals with those.
            verdict = Verdict::WholeFile;
            return false;
        }
        if (!range->first || *range->first > from || (range->total && *range->total != total_)) {
            verdict = Verdict::Mismatch;
            return false;
        }
        return true;
    };
    request.onBody = [&](const char* data, size_t size) {
        size_t taken = 0;
        bool wake = false;
        {
            std::lock_guard guard(lock_);
            if (chunk->generation != generation)
                return false;
            if (!std::exchange(flowing, true))
                ++flowing_;
            const bool first = !chunks_.empty() && chunks_.front() == chunk;
            taken = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), chunk->size - chunk->received));
            std::memcpy(chunk->data->get() + chunk->received, data, taken);
            chunk->received += static_cast<int64_t>(taken);
            chunk->lastArrival = lastArrival_ = Clock::now();
            arrived_ += static_cast<int64_t>(taken);
            wake = first || chunk->complete();
        }
        // Only the first chunk's bytes can be handed on now: the transfer's thread (which alone waits
        // there) is woken for those, or when a chunk is done.
        if (wake)
            changed_.notify_one();
        if (!pacer_.take(static_cast<int64_t>(taken), [&] { return interrupted() || takenAway(); }))
            return false;
        // Bytes past the chunk are not read: the connection is given up rather than drained.
        return taken == size;
    };
    result = httpPerform(request);
    return verdict;
}

void RangeWindow::serve()
{
    bool flowing = false;  // this connection has received bytes
    const auto leave = [&] {
        --active_;
        flowing_ -= flowing ? 1 : 0;
    };
    for (;;) {
        std::shared_ptr<Chunk> chunk;
        unsigned generation = 0;
        int64_t receivedBefore = 0;
        {
            std::unique_lock guard(lock_);
            for (;;) {
                if (interrupted() || active_ > target_) {
                    leave();
                    changed_.notify_one();
                    return;
                }
                chunk = assign(Clock::now());
                if (chunk)
                    break;
                room_.wait_for(guard, std::chrono::milliseconds(50));
            }
            generation = chunk->generation;
            receivedBefore = chunk->received;
        }
        HttpResult result;
        const Verdict verdict = fetch(chunk, generation, result, flowing);
        std::lock_guard guard(lock_);
        const bool mine = chunk->generation == generation;
        if (mine)
            chunk->owned = false;
        if (mine && chunk->complete()) {
            // The pace of a connection that kept up, to tell one that falls behind.
            const double seconds = std::chrono::duration<double>(Clock::now() - chunk->assigned).count();
            const double rate =
                static_cast<double>(chunk->received - chunk->receivedAtAssign) / std::max(seconds, 1e-3);
            chunkRate_ = chunkRate_ > 0 ? 0.7 * chunkRate_ + 0.3 * rate : rate;
        }
        if (mine && !chunk->complete() && !interrupted()) {
            // An answer that brought nothing new counts against the chunk, whichever connection
            // asked; one that brought something starts the count over.
            chunk->idleAttempts = chunk->received > receivedBefore ? 0 : chunk->idleAttempts + 1;
            lastFailure_ = result;
        }
        if (verdict == Verdict::Mismatch) {
            mismatch_ = true;
        } else if (verdict == Verdict::WholeFile) {
            wholeFile_ = true;
        } else if (verdict == Verdict::Refused || result.errorCode == HttpError::couldNotConnect()) {
            // The server wants fewer connections: this one leaves, and none is added in its place.
            most_ = std::max(1, std::min(most_, active_ - 1));
            ramping_ = false;
            --target_;
            leave();
            lastFailure_ = result;
            changed_.notify_one();
            room_.notify_all();
            return;
        } else if (mine && chunk->idleAttempts >= maxIdleAttempts) {
            failed_ = true;
        }
        changed_.notify_one();
        room_.notify_all();
        if (mismatch_ || wholeFile_ || failed_) {
            leave();
            return;
        }
    }
}

void RangeWindow::startConnection()
{
    try {
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
        --target_;
        return;
    }
    ++active_;
    mostActive_ = std::max(mostActive_, active_);
}

void RangeWindow::remember(bool settled)
{
    std::lock_guard guard(learnedLock);
    learnedCounts()[hostKey_] = Learned{target_, settled};
}

// Measures the rate of every tick, and adds a connection while each one added raised it. Called
// with lock_ held, many times a tick.
void RangeWindow::measure(Clock::time_point now)
{
    if (!ramping_)
        return;
    const auto elapsed = now - tickStart_;
    if (settling_) {
        // A connection's handshake and first request are not its rate: the tick starts once every
        // connection has bytes flowing, or after a tick at most.
        if (flowing_ < active_ && elapsed < rampTick)
            return;
        settling_ = false;
        tickStart_ = now;
        tickArrived_ = arrived_;
        roomWanted_ = false;
        return;
    }
    if (elapsed < rampTick / 2)
        return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(arrived_ - tickArrived_) / seconds;
    const auto count = static_cast<size_t>(std::clamp(target_, 1, most_));
    // A connection that waited for room in the window this tick: the disk, not the line, takes
    // the bytes no faster, and another connection would only wait too.
    const bool full = roomWanted_;
    const bool grew = !full && (count == 1 || rateAt_[count - 1] <= 0 || rate > rateAt_[count - 1] * growthWanted);
    // Growth shows within half a tick; that it stopped takes the whole tick to tell.
    if (elapsed < rampTick && !(grew && (count == 1 || rateAt_[count - 1] > 0)))
        return;
    tickStart_ = now;
    tickArrived_ = arrived_;
    roomWanted_ = false;
    rateAt_[count] = rate;
    if (!grew || target_ >= most_ || next_ >= total_) {
        ramping_ = false;
        remember(!grew || target_ >= most_);
        return;
    }
    ++target_;
    settling_ = true;
    startConnection();
    remember(false);
}

// Ends every connection. Called with lock_ held (guard), which it lets go while they end.
void RangeWindow::endConnections(std::unique_lock<std::mutex>& guard)
{
    quit_ = true;
    guard.unlock();
    room_.notify_all();
    for (auto& thread : threads_)
        thread.join();
    guard.lock();
    threads_.clear();
}

// Called with lock_ held (guard); connections of an earlier start end first.
void RangeWindow::start(int64_t from, std::unique_lock<std::mutex>& guard)
{
    endConnections(guard);
    if (from != written_ || !started_) {
        for (auto& chunk : chunks_)
            spareChunks().giveBack(std::move(chunk->data));
        chunks_.clear();
        written_ = next_ = from;
    }
    if (!started_) {
        started_ = true;
        Learned learned;
        {
            std::lock_guard learnedGuard(learnedLock);
            const auto found = learnedCounts().find(hostKey_);
            if (found != learnedCounts().end())
                learned = found->second;
        }
        target_ = settings_.ramp ? std::clamp(learned.count, 1, most_) : most_;
        ramping_ = settings_.ramp && !learned.settled && target_ < most_;
    }
    quit_ = false;
    mismatch_ = wholeFile_ = failed_ = false;
    active_ = flowing_ = 0;
    target_ = std::clamp(target_, 1, most_);
    for (int i = 0; i < target_; ++i)
        startConnection();
}

void RangeWindow::begin(int64_t from)
{
    std::unique_lock guard(lock_);
    start(from, guard);
    begun_ = true;
}

RangeWindow::Ending RangeWindow::run(int64_t from)
{
    std::unique_lock guard(lock_);
    // A window begun from these bytes goes on with the connections and chunks it has (unless a
    // pause ended them meanwhile).
    if (!std::exchange(begun_, false) || from != written_ || active_ < target_)
        start(from, guard);
    lastArrival_ = tickStart_ = Clock::now();
    tickArrived_ = arrived_;
    settling_ = true;

    Ending ending = Ending::Complete;
    for (;;) {
        // Hands on what arrived in order: the first chunk's bytes as they come.
        bool refused = false;
        while (!chunks_.empty()) {
            const std::shared_ptr<Chunk> head = chunks_.front();
            if (head->delivered < head->received) {
                const char* data = head->data->get() + head->delivered;
                const int64_t size = head->received - head->delivered;
                guard.unlock();
                const bool taken = deliver_(data, static_cast<size_t>(size));
                guard.lock();
                if (!taken) {
                    refused = true;
                    break;
                }
                head->delivered += size;
                written_ += size;
            }
            if (!head->complete() || head->delivered < head->size)
                break;
            spareChunks().giveBack(std::move(head->data));
            chunks_.pop_front();
            room_.notify_all();
        }
        const auto now = Clock::now();
        if (refused) {
            ending = Ending::WriteFailed;
        } else if (written_ >= total_) {
            ending = Ending::Complete;
        } else if (stopRequested_.load(std::memory_order_relaxed)) {
            ending = Ending::Stopped;
        } else if (launcherState.paused.load(std::memory_order_relaxed)) {
            ending = Ending::Paused;
        } else if (mismatch_) {
            ending = Ending::Mismatch;
        } else if (wholeFile_ || target_ <= 0) {
            ending = Ending::OneConnection;
        } else if (failed_ || now - lastArrival_ > stallTime_) {
            if (!failed_) {
                lastFailure_ = HttpResult{};
                lastFailure_.outcome = HttpOutcome::FailedInBody;
                lastFailure_.errorCode = HttpError::operationTimedOut();
            }
            ending = Ending::Failed;
        } else {
            measure(now);
            changed_.wait_for(guard, std::chrono::milliseconds(50), [&] {
                return (!chunks_.empty() && chunks_.front()->received > chunks_.front()->delivered) || active_ == 0 ||
                       mismatch_ || wholeFile_ || failed_;
            });
            continue;
        }
        break;
    }
    endConnections(guard);
    target_ = std::max(target_, 1);
    if (ending == Ending::Paused || ending == Ending::Stopped)
        lastArrival_ = Clock::now();
    return ending;
}
