// RandR's change events on an X connection of their own, waited for in
// poll beside an eventfd that a stop request raises.

#include <quillory/inject/monitors.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <quillory/core/unique_fd.hpp>
#include <quillory/inject/x_display.hpp>

namespace quillory::monitors {

namespace {

constexpr std::chrono::seconds retry_pause{1};
// Monitors that a client defines itself (RandR 1.5) come with no event: the
// layout is listed this often anyway.
constexpr int unannounced_ms = 30'000;

}  // namespace

struct LayoutChanges::State {
    std::optional<x_display::Connection> connection;
    UniqueFd stop_event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // A fresh connection that receives the layout's change events; false
    // when there is no display at all.
    Result<bool> connect() {
        auto opened = x_display::Connection::open();
        if (!opened) return fail(std::move(opened.error()));
        if (!*opened) return false;
        Display* display = (*opened)->get();
        int event_base = 0;
        int error_base = 0;
        if (!XRRQueryExtension(display, &event_base, &error_base)) return fail("no RandR");
        XRRSelectInput(display, DefaultRootWindow(display),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        if (auto checked = (*opened)->check(); !checked) return fail(std::move(checked.error()));
        connection = std::move(**opened);
        return true;
    }
};

LayoutChanges::LayoutChanges() : state_(std::make_unique<State>()) {}
LayoutChanges::~LayoutChanges() = default;

bool LayoutChanges::wait(StopSignal& stop) {
    State& s = *state_;
    if (stop.requested()) return false;
    if (!s.connection) {
        auto connected = s.connect();
        // No display: nothing will ever change.
        if (connected && !*connected) return stop.sleep(std::nullopt);
        // Not reachable (or without RandR): try again in a while; the caller
        // lists meanwhile and reports what fails.
        if (!connected || !s.stop_event) return stop.sleep(retry_pause);
        // Events from now on; what changed before is listed by the caller now.
        return true;
    }

    Display* display = s.connection->get();
    const int stop_fd = s.stop_event.get();
    const auto raise = stop.on_request([stop_fd] {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd, &one, sizeof one);
    });
    for (;;) {
        bool changed = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XRRUpdateConfiguration(&event);
            changed = true;
        }
        if (auto checked = s.connection->check(); !checked) {
            // The server went away: the caller lists, fails and says so once.
            s.connection.reset();
            return true;
        }
        if (changed) return true;
        pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(waits, 2, unannounced_ms);
        if (ready == 0) return true;
        if (ready < 0 && errno != EINTR) return stop.sleep(retry_pause);
        if (waits[1].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(stop_fd, &count, sizeof count);
            if (stop.requested()) return false;
        }
    }
}

}  // namespace quillory::monitors
