/*
 * One-way stop flag: request sets it once, waking sleepers and the on_request callback; sleep
 * returns true only if its timeout expired first.
 */
#include "quillory/core/stop_signal.hpp"

namespace quillory {

void StopSignal::request() {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    woken_.notify_all();
    // The callback runs under the mutex, so it must not call back into this signal.
    if (wake_) wake_();
}

bool StopSignal::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

bool StopSignal::sleep(std::optional<std::chrono::steady_clock::duration> timeout) {
    std::unique_lock lock(mutex_);
    if (timeout) {
        woken_.wait_for(lock, *timeout, [this] { return requested_; });
    } else {
        woken_.wait(lock, [this] { return requested_; });
    }
    return !requested_;
}

StopSignal::Hook StopSignal::on_request(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // The callback fires here when the stop came first, since request never fires again.
    if (requested_) wake();
    wake_ = std::move(wake);
    return Hook(*this);
}

StopSignal::Hook::~Hook() {
    std::lock_guard lock(signal_->mutex_);
    signal_->wake_ = nullptr;
}

}  // namespace quillory
