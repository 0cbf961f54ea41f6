// Windows tells windows of a changed layout (WM_DISPLAYCHANGE), not threads
// without one: the watcher lists the monitors once a second.

#include <quillory/inject/monitors.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillory::monitors {

struct LayoutChanges::State {
    std::mutex mutex;
    std::condition_variable_any sleeper;
};

LayoutChanges::LayoutChanges() : state_(std::make_unique<State>()) {}
LayoutChanges::~LayoutChanges() = default;

bool LayoutChanges::wait(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    state_->sleeper.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    return !stop.stop_requested();
}

}  // namespace quillory::monitors
