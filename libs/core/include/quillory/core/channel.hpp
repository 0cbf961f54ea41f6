#pragma once
// An unbounded many-senders/one-receiver channel usable from plain threads.
// Senders are counted: when the last one is gone the receiver sees the end
// after draining what was sent. A receiver that is gone makes sends fail.
// An asynchronous receiver registers a waker that runs at the end and after
// each send into an empty queue, outside the channel's lock.
//
// A receiver is woken only when the queue goes from empty to not empty: a
// receiver waits only once it has found the queue empty, so every later send
// that it has not yet seen follows such a wake. Sends into a queue that still
// holds values cost no wake-up of the receiving thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillory {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::function<void()> waker;

    void wake(std::unique_lock<std::mutex>& lock) {
        auto w = waker;
        lock.unlock();
        ready.notify_all();
        if (w) w();
    }
    // After a push: only a queue that was empty has a receiver to wake.
    void pushed(std::unique_lock<std::mutex>& lock) {
        if (items.size() == 1) wake(lock);
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        state_->pushed(lock);
        return true;
    }
    // Like send, but also refused while `limit` values already wait; `full`
    // then says so (false with `full` unset: the receiver is gone).
    bool send_within(T value, std::size_t limit, bool* full = nullptr) const {
        if (full) *full = false;
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        if (state_->items.size() >= limit) {
            if (full) *full = true;
            return false;
        }
        state_->items.push_back(std::move(value));
        state_->pushed(lock);
        return true;
    }
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->wake(lock);
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // Blocks for the next value; nullopt once every sender is gone and the
    // queue is drained.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop(lock);
    }

    // Waits until `deadline` at most.
    template <class Clock, class Duration>
    std::pair<RecvStatus, std::optional<T>> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        const bool woke = state_->ready.wait_until(lock, deadline,
                                                   [&] { return !state_->items.empty() || state_->senders == 0; });
        if (!woke) return {RecvStatus::Timeout, std::nullopt};
        auto v = pop(lock);
        return {v ? RecvStatus::Value : RecvStatus::Closed, std::move(v)};
    }

    // Never blocks: a value, or nullopt with `closed` telling whether more can come.
    std::optional<T> try_recv(bool* closed = nullptr) {
        std::unique_lock lock(state_->mutex);
        if (closed) *closed = state_->items.empty() && state_->senders == 0;
        return pop(lock);
    }

    // Called after each send into an empty queue and when the last sender
    // goes, never under the lock.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(state_->mutex);
        state_->waker = std::move(waker);
    }

    // Further sends fail; queued values are dropped.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->waker = nullptr;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quillory
