// Windows tells windows of a changed layout (WM_DISPLAYCHANGE), not threads
// without one: the watcher lists the monitors once a second.

#include <quillory/inject/monitors.hpp>

#include <chrono>

namespace quillory::monitors {

struct LayoutChanges::State {};

LayoutChanges::LayoutChanges() = default;
LayoutChanges::~LayoutChanges() = default;

bool LayoutChanges::wait(StopSignal& stop) { return stop.sleep(std::chrono::seconds(1)); }

}  // namespace quillory::monitors
