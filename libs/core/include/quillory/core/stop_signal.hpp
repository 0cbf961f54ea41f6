#pragma once
// A stop request for a plain thread that sleeps between rounds of work, and
// the thread that owns one.
//
// Only a mutex and a condition variable: std::stop_token's waits register a
// stop callback, and the MinGW build's libstdc++ can hang that callback's
// destructor when it races with the callback running on the requesting
// thread (its atomic wait loses the wake-up). A watcher joined at the
// program's end must never hang it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quillory {

class StopSignal {
public:
    // Wakes every sleep and runs the hook, if one is set. Idempotent.
    void request();
    bool requested() const;

    // Sleeps for `timeout`, or for ever without one, unless a stop is
    // requested first; false once it is.
    bool sleep(std::optional<std::chrono::steady_clock::duration> timeout);

    // While it lives, `wake` also runs on request, or at once if the request
    // came already: for a thread that waits on something else (a poll). It
    // runs under the signal's lock, so the hook's end waits for it to return.
    class Hook {
    public:
        explicit Hook(StopSignal& signal) : signal_(&signal) {}
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        ~Hook();

    private:
        StopSignal* signal_;
    };
    [[nodiscard]] Hook on_request(std::function<void()> wake);

private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool requested_ = false;
    std::function<void()> wake_;  // one waiter at a time
};

// A thread running `body(StopSignal&)`, asked to stop and joined when it goes.
class StoppableThread {
public:
    StoppableThread() = default;
    template <class Body>
    explicit StoppableThread(Body body)
        : signal_(std::make_unique<StopSignal>()),
          thread_([signal = signal_.get(), body = std::move(body)]() mutable { body(*signal); }) {}
    StoppableThread(StoppableThread&&) noexcept = default;
    StoppableThread& operator=(StoppableThread&& other) noexcept {
        stop();
        signal_ = std::move(other.signal_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~StoppableThread() { stop(); }

    bool joinable() const { return thread_.joinable(); }
    void stop() {
        if (!thread_.joinable()) return;
        signal_->request();
        thread_.join();
    }

private:
    std::unique_ptr<StopSignal> signal_;  // stays put while the thread holds it
    std::thread thread_;
};

}  // namespace quillory
