#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

// Calls show() every 100 ms on a thread of its own while the work it watches goes on, and once more
// as it ends. Its end does not wait out the interval: the work's next step starts at once.
class ProgressLoop {
public:
    explicit ProgressLoop(std::function<void()> show) : show_(std::move(show)), thread_([this] { run(); }) {}
    ~ProgressLoop()
    {
        {
            std::lock_guard guard(lock_);
            running_ = false;
        }
        wake_.notify_one();
        thread_.join();
        show_();
    }
    ProgressLoop(const ProgressLoop&) = delete;
    ProgressLoop& operator=(const ProgressLoop&) = delete;

private:
    void run()
    {
        std::unique_lock guard(lock_);
        while (running_) {
            guard.unlock();
            show_();
            guard.lock();
            wake_.wait_for(guard, std::chrono::milliseconds(100), [this] { return !running_; });
        }
    }

    std::function<void()> show_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool running_ = true;  // under lock_
    std::thread thread_;
};
