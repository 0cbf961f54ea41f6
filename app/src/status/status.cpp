/*
 * Shares the service status between the service, the watchers and the console or window, with a
 * change counter that readers wait on. count_change bumps the counter under its mutex, then wakes
 * blocked waiters through the condition variable and registered wakers once the lock is released.
 * Each ChangeReceiver remembers the last value it saw, so several changes between two looks count
 * as one. When the last SharedStatus copy goes, the counter closes and waiters get Closed.
 */
#include "status/status.hpp"

#include <condition_variable>
#include <map>

namespace quillory::status {

namespace detail {

// value only grows and closed is set once, by ~Shared; wakers are keyed by id so each receiver can
// remove its own.
struct CounterState {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t value = 0;
    bool closed = false;
    std::uint64_t next_waker_id = 1;
    std::map<std::uint64_t, std::function<void()>> wakers;

    // The wakers are copied under the lock and called after it is released, so a waker may call
    // back into the receiver or the counter without deadlocking on this mutex.
    void wake(std::unique_lock<std::mutex>& lock) {
        std::vector<std::function<void()>> to_call;
        to_call.reserve(wakers.size());
        for (const auto& [id, w] : wakers) to_call.push_back(w);
        lock.unlock();
        changed.notify_all();
        for (auto& w : to_call) w();
    }
};

// What every SharedStatus clone shares. When the last clone goes, the
// counter closes, so waiting receivers learn that no change can come.
struct Shared {
    mutable std::mutex status_mutex;
    ServiceStatus status;
    std::shared_ptr<CounterState> counter = std::make_shared<CounterState>();
    std::mutex repaint_mutex;
    RepaintHook repaint;

    // Receivers hold the counter by shared pointer, so it outlives Shared; closing it here ends
    // their waits.
    ~Shared() {
        std::unique_lock lock(counter->mutex);
        counter->closed = true;
        counter->wake(lock);
    }
};

}  // namespace detail

std::string ElevatedForeground::display() const {
    if (const auto* program = std::get_if<Program>(&value)) return program->file_name;
    return "the active window";
}

std::vector<PairedDeviceSummary> paired_summaries(const std::vector<engine::PairedPhone>& phones) {
    std::vector<PairedDeviceSummary> out;
    out.reserve(phones.size());
    for (const auto& phone : phones) out.push_back(PairedDeviceSummary{phone.name, phone.id});
    return out;
}

void ServiceStatus::push_event(std::string text) {
    // The log is bounded: at capacity the oldest event is dropped, while ids keep rising.
    if (events.size() >= event_log_capacity) events.pop_front();
    events.push_back(StatusEvent{std::move(text), next_event_id});
    ++next_event_id;
}

ChangeReceiver::ChangeReceiver(std::shared_ptr<detail::CounterState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    // Starts at the current value, so only later changes count as new.
    seen_ = state_->value;
}
ChangeReceiver::ChangeReceiver(ChangeReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_), waker_id_(std::exchange(other.waker_id_, 0)) {}
ChangeReceiver& ChangeReceiver::operator=(ChangeReceiver&& other) noexcept {
    if (this != &other) {
        // Drops this receiver's own waker before taking over the other's state.
        set_waker(nullptr);
        state_ = std::move(other.state_);
        seen_ = other.seen_;
        waker_id_ = std::exchange(other.waker_id_, 0);
    }
    return *this;
}
ChangeReceiver::~ChangeReceiver() { set_waker(nullptr); }

bool ChangeReceiver::has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->value != seen_;
}

bool ChangeReceiver::mark_seen() {
    std::lock_guard lock(state_->mutex);
    // Reports and catches up in one locked step, so no change can slip in between.
    const bool moved = state_->value != seen_;
    seen_ = state_->value;
    return moved;
}

WaitResult ChangeReceiver::wait() { return wait_until(std::chrono::steady_clock::time_point::max()); }

WaitResult ChangeReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return state_->value != seen_ || state_->closed; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        state_->changed.wait(lock, ready);
    } else if (!state_->changed.wait_until(lock, deadline, ready)) {
        return WaitResult::Timeout;
    }
    // A change wins over closing. Example: value 3, seen 2, closed gives Changed with seen set to
    // 3; the next call gives Closed.
    if (state_->value != seen_) {
        seen_ = state_->value;
        return WaitResult::Changed;
    }
    return WaitResult::Closed;
}

void ChangeReceiver::set_waker(std::function<void()> waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // At most one waker per receiver: a new one replaces the old.
    if (waker_id_ != 0) {
        state_->wakers.erase(waker_id_);
        waker_id_ = 0;
    }
    if (waker) {
        waker_id_ = state_->next_waker_id++;
        state_->wakers.emplace(waker_id_, std::move(waker));
    }
}

SharedStatus::SharedStatus() : shared_(std::make_shared<detail::Shared>()) {}

std::mutex& SharedStatus::status_mutex() const { return shared_->status_mutex; }
ServiceStatus& SharedStatus::status_ref() const { return shared_->status; }

void SharedStatus::count_change() const {
    auto& counter = *shared_->counter;
    std::unique_lock lock(counter.mutex);
    ++counter.value;
    counter.wake(lock);
}

void SharedStatus::call_repaint_hook() const {
    std::lock_guard lock(shared_->repaint_mutex);
    // The hook runs under repaint_mutex, so set_repaint_hook waits for a running call before
    // swapping it.
    if (shared_->repaint) shared_->repaint();
}

ServiceStatus SharedStatus::snapshot() const {
    std::lock_guard lock(shared_->status_mutex);
    // Returns a copy taken under the status lock, so the caller reads it without holding the lock.
    return shared_->status;
}

ChangeReceiver SharedStatus::subscribe() const { return ChangeReceiver(shared_->counter); }

std::uint64_t SharedStatus::changes() const {
    std::lock_guard lock(shared_->counter->mutex);
    return shared_->counter->value;
}

void SharedStatus::set_repaint_hook(RepaintHook hook) {
    RepaintHook old;
    {
        std::lock_guard lock(shared_->repaint_mutex);
        old = std::exchange(shared_->repaint, std::move(hook));
    }
    // Released outside the slot's lock, in case its captures do work on release.
}

void SharedStatus::set_mdns_error(std::string error) {
    update([&](ServiceStatus& s) { s.mdns_error = std::move(error); });
}

}  // namespace quillory::status
