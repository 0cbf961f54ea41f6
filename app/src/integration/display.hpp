#pragma once
// The drawing target: one monitor chosen by name, or the union of all
// monitors, resolved against the monitors the system lists; and the watcher
// thread "quillory-displays" that lists them again whenever the system
// announces a layout change (monitors::LayoutChanges).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/core/stop_signal.hpp"
#include "quillory/engine/rect.hpp"
#include "quillory/inject/injector.hpp"
#include "quillory/inject/monitors.hpp"
#include "status/status.hpp"
#include "storage/config.hpp"

namespace quillory::display {

using monitors::Monitor;
using engine::Rect;
using config::Aspect;

// The rectangle used when the system lists no monitor.
inline constexpr Rect default_rect{0, 0, 1920, 1080};

struct MonitorTarget {
    std::optional<std::string> name;  // the monitor's name, "All monitors", or none without monitors
    Rect rect;
    Aspect aspect = Aspect::KeepProportions;
    bool not_found = false;  // a named monitor is missing; the target is a stand-in

    // Equality is the change test: name (byte for byte), rectangle, aspect, not_found.
    friend bool operator==(const MonitorTarget&, const MonitorTarget&) = default;
    MonitorTarget clone() const { return *this; }
};

struct DisplayState {
    std::vector<Monitor> monitors;       // as last listed
    std::optional<std::string> requested;  // the `monitor` setting
    MonitorTarget target;                // resolved from the three other fields
    Aspect aspect = Aspect::KeepProportions;

    // The state for these monitors and settings, with its resolved target.
    static DisplayState create(std::vector<Monitor> monitors, std::optional<std::string> requested, Aspect aspect);
    // Resolves again; stores and returns the target when it changed.
    std::optional<MonitorTarget> refresh();
};

// The state behind its mutex, shared by main, the watcher and the window.
// Never locked together with the status lock.
struct SharedDisplay {
    std::mutex mutex;
    DisplayState state;
};
using DisplayHandle = std::shared_ptr<SharedDisplay>;

DisplayHandle share(DisplayState state);
// A copy of the current target, taken under the lock.
MonitorTarget current_target(const DisplayHandle& display);

// Whether a `monitor` setting asks for every monitor at once: "all" in any
// ASCII letter case.
bool means_all_monitors(std::string_view monitor);

// The chosen monitor: the first whose name matches (ASCII case ignored),
// else the primary, else the first; none for an empty list.
std::optional<Monitor> find_monitor(const std::vector<Monitor>& monitors, const std::optional<std::string>& requested);
// Pure resolution; "all" (any case) is the union of every monitor.
MonitorTarget resolve_target(const std::vector<Monitor>& monitors, const std::optional<std::string>& requested,
                             Aspect aspect);

// Saving the settings: stores the `monitor` and `aspect` settings, resolves
// again and, when the target changed, sends it to the injector while the
// display lock is still held (so two senders can't deliver targets out of
// order). Returns the new target, if any.
std::optional<MonitorTarget> apply_settings(const DisplayHandle& display, std::optional<std::string> requested,
                                            Aspect aspect, const injector::InjectorSender& injector);

// One watcher round over a fresh monitor list: an empty or unchanged list does
// nothing; a changed target is sent to the injector (under the display lock),
// logged and announced in the event log. Returns the new target, if any.
std::optional<MonitorTarget> watch_round(const DisplayHandle& display, std::vector<Monitor> listed,
                                         const injector::InjectorSender& injector, status::SharedStatus& status);

using MonitorLister = std::function<Result<std::vector<Monitor>>()>;
// Blocks until the layout may have changed (true) or `stop` is requested (false).
using ChangeWaiter = std::function<bool(StopSignal&)>;

// After each announced change, one round with the listed monitors, until
// `stop` is requested. A failed listing changes nothing: it is logged once
// (a warning) until a listing works again.
void watch_loop(const DisplayHandle& display, const injector::InjectorSender& injector, status::SharedStatus& status,
                const MonitorLister& list, const ChangeWaiter& wait_for_change, StopSignal& stop);

// Starts the thread "quillory-displays" and returns it: destroying it asks
// the thread to stop and joins it. A thread that can't be created is a
// warning (and an empty handle), and the target then stays as it is.
StoppableThread spawn_watcher(DisplayHandle display, injector::InjectorSender injector, status::SharedStatus status);

}  // namespace quillory::display
