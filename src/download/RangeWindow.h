#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/ReceivePacer.h"
#include "platform/HttpClient.h"

// How many connections one file is fetched over. Set by the terminal's --connections; tests set it
// too. Any thread.
struct DownloadConnections {
    int most = 4;       // 1 to 16; 1 fetches every file with one request from its end on disk
    bool ramp = true;   // add connections one at a time while the rate grows; false: all at once
    int64_t chunk = 0;  // bytes asked for at a time; 0 for the window's own choice (tests set less)
};
void setDownloadConnections(const DownloadConnections& connections);
DownloadConnections downloadConnections();

// The body of one file over several connections at once, handed on strictly in order.
//
// Each connection asks for the next chunk of the file by a range request; the chunks wait in a
// window in memory (never more than windowBytes of chunks, from the first one not wholly handed
// on) until every byte before them has been handed on, so that the file on disk stays a prefix of
// the file at every moment. The first chunk's bytes are handed on as they arrive; the memory of a
// chunk handed on serves the next one.
//
// A connection whose chunk holds up the window (nothing arrived for a second, or it runs at a
// third of the others' pace) loses the chunk to a connection that has nothing else to do, which
// asks for the rest of it. Connections are added one at a time while each one added raises the
// measured rate by more than a seventh, and none once a connection has found the window full (the
// disk, not the line, is what limits); the count reached is remembered for the next file from the
// same server. A connection answered with another status than 206 (429, 503, ...) or refused
// leaves the window; a server that answers a range with the whole file, or with another range than
// asked for, ends the window (OneConnection) and the caller goes on with one request.
//
// run() is called by the transfer's thread, which alone calls deliver; the connections run on
// threads of their own that end before run() returns. What arrived beyond the bytes handed on stays
// in memory for the next run() (after a pause). begin() may come first, from another thread that
// has ended (or is otherwise ordered) before run(): the connections it starts fill the window
// while nobody hands on, and run() goes on with them.
class RangeWindow {
public:
    // 16 MiB: the chunks' memory stays the program's from one chunk to the next, and with the
    // extraction that runs alongside the program stays within 64 MiB.
    static constexpr int64_t windowBytes = 16 << 20;
    static constexpr int maxConnections = 16;

    enum class Ending {
        Complete,       // every byte up to the total was handed on
        Paused,         // the player paused: every request has ended
        Stopped,        // a stop request
        WriteFailed,    // deliver refused the bytes
        Mismatch,       // an answer for another total, or a range starting past the one asked for
        OneConnection,  // the server ignores ranges, or no connection is left: go on with one request
        Failed,         // the transfer broke off (lastFailure says how)
    };

    // base: the request every chunk is asked for with (its callbacks are replaced). hostKey names
    // the server for the count of connections remembered. deliver takes the next bytes in order.
    RangeWindow(HttpRequest base, std::string hostKey, int64_t total, ReceivePacer& pacer,
                const std::atomic<bool>& stopRequested, std::function<bool(const char*, size_t)> deliver);
    ~RangeWindow();
    RangeWindow(const RangeWindow&) = delete;
    RangeWindow& operator=(const RangeWindow&) = delete;

    // The chunk asked for at a time: settings.chunk when set, else for up to settings.most
    // connections a share of the window that holds one per connection and one more.
    static int64_t chunkBytes(const DownloadConnections& settings);

    // Every chunk is asked for of this version only (If-Range: validator, as the server named it),
    // and an answer of another one (the whole file, or a range with another validator) ends the
    // window like a server that ignores ranges: the caller's one request deals with it. Before run().
    void pinVersion(std::string validator) { validator_ = std::move(validator); }

    // Starts the connections from `from` without handing anything on: what arrives waits in the
    // window, which they fill and no further, until run(from) hands it on. Once, before run().
    void begin(int64_t from);
    // Fetches from `from` (the bytes handed on so far) until one of the endings.
    Ending run(int64_t from);

    // The latest request that failed (Failed: the one that ended the window).
    HttpResult lastFailure() const;
    // The most connections that ran at once, so far.
    int connectionsUsed() const { return mostActive_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk;
    enum class Verdict { Served, Broken, Refused, Mismatch, WholeFile };

    void serve();
    std::shared_ptr<Chunk> assign(Clock::time_point now);
    Verdict fetch(const std::shared_ptr<Chunk>& chunk, unsigned generation, HttpResult& result, bool& flowing);
    bool interrupted() const;
    void endConnections(std::unique_lock<std::mutex>& guard);
    void start(int64_t from, std::unique_lock<std::mutex>& guard);
    void startConnection();
    void measure(Clock::time_point now);
    void remember(bool settled);

    const HttpRequest base_;
    const std::string hostKey_;
    const int64_t total_;
    ReceivePacer& pacer_;
    const std::atomic<bool>& stopRequested_;
    const std::function<bool(const char*, size_t)> deliver_;
    const DownloadConnections settings_;
    const int64_t chunkBytes_;
    const std::chrono::seconds stallTime_;
    const size_t maxChunks_;  // chunks in the window at most: a chunk's worth of memory each
    std::string validator_;

    mutable std::mutex lock_;
    std::condition_variable changed_;            // bytes or an ending for the transfer's thread
    std::condition_variable room_;               // a chunk to take for the connections' threads
    std::deque<std::shared_ptr<Chunk>> chunks_;  // in file order, from the first byte not handed on
    int64_t written_ = 0;                        // bytes handed on
    int64_t next_ = 0;                           // the first byte no chunk covers
    int64_t arrived_ = 0;                        // bytes received by every connection, in all
    Clock::time_point lastArrival_{};
    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;
    int target_ = 1;   // connections wanted
    int active_ = 0;   // connections running
    int flowing_ = 0;  // of those, the ones bytes have reached
    int most_ = 1;     // no more connections than this (lowered by each one refused)
    int mostActive_ = 0;
    bool started_ = false;
    bool begun_ = false;  // begin() started the connections, which run() keeps
    bool mismatch_ = false;
    bool wholeFile_ = false;
    bool failed_ = false;
    HttpResult lastFailure_;

    double chunkRate_ = 0;  // bytes per second of one connection over a whole chunk, averaged

    // The rate of each tick, kept for each count of connections while they are added.
    Clock::time_point tickStart_{};
    int64_t tickArrived_ = 0;
    bool settling_ = true;
    bool ramping_ = false;
    bool roomWanted_ = false;     // this tick, a connection found no room in the window for a chunk
    std::vector<double> rateAt_;  // by count of connections
};
