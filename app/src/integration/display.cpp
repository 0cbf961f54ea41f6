/*
 * Works out the rectangle and aspect the injector draws into, from the listed monitors and the
 * user's requested monitor name or "all". DisplayState keeps the monitors, the request, the aspect
 * and the last resolved target. It is shared behind a mutex through DisplayHandle. Both
 * apply_settings, for new settings, and watch_round, for a new layout, change it and send the
 * injector a target only when the resolved one differs. watch_loop repeats watch_round after each
 * layout change until stopped, and spawn_watcher runs that loop on a thread of its own.
 */
#include "integration/display.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "quillory/core/log.hpp"
#include "quillory/core/thread_name.hpp"

namespace quillory::display {

namespace {

constexpr const char* log_target = "quillory::display";

// Only the bytes 'A' to 'Z' change, so UTF-8 bytes of non-ASCII names compare as they are; 'M'
// (77) becomes 'm' (109).
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The bounding box of all the monitors. resolve_target calls it only with a non-empty list, so the
// starting extremes are always replaced.
Rect union_of(const std::vector<Monitor>& monitors) {
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    std::int64_t top = std::numeric_limits<std::int64_t>::max();
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    for (const auto& m : monitors) {
        left = std::min<std::int64_t>(left, m.rect.left);
        top = std::min<std::int64_t>(top, m.rect.top);
        // Sums in 64 bits, since left plus width can pass the int32 range. A monitor at left
        // -1280, width 1280, and one at left 0, width 1920, give left -1280, right 1920 and width
        // 3200.
        right = std::max<std::int64_t>(right, std::int64_t{m.rect.left} + m.rect.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{m.rect.top} + m.rect.height);
    }
    // Widths or heights beyond uint32 are clamped rather than wrapped.
    constexpr std::int64_t max_size = std::numeric_limits<std::uint32_t>::max();
    return Rect{
        .left = static_cast<std::int32_t>(left),
        .top = static_cast<std::int32_t>(top),
        .width = static_cast<std::uint32_t>(std::min(right - left, max_size)),
        .height = static_cast<std::uint32_t>(std::min(bottom - top, max_size)),
    };
}

// Sends the target on the injector channel; a channel whose thread has ended drops it.
void send_target(const injector::InjectorSender& injector, const MonitorTarget& target) {
    injector.send(injector::InjectorCommand{injector::InjectorCommand::Display{target.rect, target.aspect}});
}

}  // namespace

bool means_all_monitors(std::string_view monitor) {
    return equal_ignoring_ascii_case(monitor, "all");
}

// Chooses in order: a case-insensitive name match, then the primary monitor, then the first
// listed. A name that matches nothing falls back silently.
std::optional<Monitor> find_monitor(const std::vector<Monitor>& monitors, const std::optional<std::string>& requested) {
    if (monitors.empty()) return std::nullopt;
    if (requested) {
        for (const auto& m : monitors) {
            if (equal_ignoring_ascii_case(m.name, *requested)) return m;
        }
    }
    for (const auto& m : monitors) {
        if (m.primary) return m;
    }
    return monitors.front();
}

// An "all" request with no monitors keeps default_rect and no name, without not_found. A named
// request that falls back is marked not_found: asking for "HDMI-2" when only a primary "eDP-1"
// exists gives eDP-1's rectangle and not_found true.
MonitorTarget resolve_target(const std::vector<Monitor>& monitors, const std::optional<std::string>& requested,
                             Aspect aspect) {
    MonitorTarget target{.name = std::nullopt, .rect = default_rect, .aspect = aspect, .not_found = false};
    if (requested && means_all_monitors(*requested)) {
        if (!monitors.empty()) {
            target.name = "All monitors";
            target.rect = union_of(monitors);
        }
        return target;
    }
    auto chosen = find_monitor(monitors, requested);
    if (!chosen) {
        target.not_found = requested.has_value();
        return target;
    }
    target.name = chosen->name;
    target.rect = chosen->rect;
    target.not_found = requested && !equal_ignoring_ascii_case(chosen->name, *requested);
    return target;
}

// The target is resolved before `monitors` is moved into the state, because resolve_target reads
// the list by reference.
DisplayState DisplayState::create(std::vector<Monitor> monitors, std::optional<std::string> requested, Aspect aspect) {
    DisplayState state;
    state.target = resolve_target(monitors, requested, aspect);
    state.monitors = std::move(monitors);
    state.requested = std::move(requested);
    state.aspect = aspect;
    return state;
}

// Returns the new target only when it differs from the stored one, so a repeated call with nothing
// changed returns nothing.
std::optional<MonitorTarget> DisplayState::refresh() {
    MonitorTarget resolved = resolve_target(monitors, requested, aspect);
    if (resolved == target) return std::nullopt;
    target = resolved;
    return resolved;
}

DisplayHandle share(DisplayState state) {
    auto shared = std::make_shared<SharedDisplay>();
    shared->state = std::move(state);
    return shared;
}

MonitorTarget current_target(const DisplayHandle& display) {
    std::lock_guard lock(display->mutex);
    return display->state.target.clone();
}

// Sends while holding the lock, so targets reach the injector in the order the state changed.
std::optional<MonitorTarget> apply_settings(const DisplayHandle& display, std::optional<std::string> requested,
                                            Aspect aspect, const injector::InjectorSender& injector) {
    std::lock_guard lock(display->mutex);
    display->state.requested = std::move(requested);
    display->state.aspect = aspect;
    auto changed = display->state.refresh();
    if (changed) send_target(injector, *changed);
    return changed;
}

std::optional<MonitorTarget> watch_round(const DisplayHandle& display, std::vector<Monitor> listed,
                                         const injector::InjectorSender& injector, status::SharedStatus& status) {
    // An empty listing is ignored and the last known layout is kept, so a brief gap in the monitor
    // list doesn't reset the target to default_rect.
    if (listed.empty()) return std::nullopt;
    std::optional<MonitorTarget> changed;
    {
        std::lock_guard lock(display->mutex);
        if (listed == display->state.monitors) return std::nullopt;
        display->state.monitors = std::move(listed);
        changed = display->state.refresh();
        if (changed) send_target(injector, *changed);
    }
    // The log line and the status event come after the lock is released.
    if (!changed) return std::nullopt;
    const std::string name = changed->name.value_or("");
    QLOG_INFO("quillory", "display layout changed", {"monitor", name}, {"rect", fmt::format("{}", changed->rect)});
    const std::string line = changed->not_found
                                 ? fmt::format("Display layout changed: the chosen monitor is gone, drawing on {}", name)
                                 : fmt::format("Display layout changed: drawing on {}", name);
    status.update([&](status::ServiceStatus& s) { s.push_event(line); });
    return changed;
}

void watch_loop(const DisplayHandle& display, const injector::InjectorSender& injector, status::SharedStatus& status,
                const MonitorLister& list, const ChangeWaiter& wait_for_change, StopSignal& stop) {
    // Warns once for each run of failed listings, and logs when listing works again.
    bool failing = false;
    // Ends when the change waiter reports false or a stop was requested.
    while (wait_for_change(stop) && !stop.requested()) {
        auto listed = list();
        if (!listed) {
            if (!failing) QLOG_WARN(log_target, listed.error().joined());
            failing = true;
            continue;
        }
        if (failing) QLOG_INFO(log_target, "the monitors can be listed again");
        failing = false;
        watch_round(display, std::move(*listed), injector, status);
    }
}

// If the thread can't be created, it warns and returns a default-constructed StoppableThread.
StoppableThread spawn_watcher(DisplayHandle display, injector::InjectorSender injector, status::SharedStatus status) {
    try {
        return StoppableThread([display = std::move(display), injector = std::move(injector),
                                status = std::move(status)](StopSignal& stop) mutable {
            thread_name::set_current("quillory-displays");
            // One lister and one change watch for the thread's life: each keeps its display connection.
            monitors::Lister lister;
            monitors::LayoutChanges changes;
            watch_loop(
                display, injector, status, [&lister] { return lister.list(); },
                [&changes](StopSignal& s) { return changes.wait(s); }, stop);
        });
    } catch (const std::system_error& e) {
        QLOG_WARN(log_target, fmt::format("can't watch the display layout: {}", e.code().message()));
        return {};
    }
}

}  // namespace quillory::display
