// The X server's monitors through XRandR, over one connection kept between
// calls.

#include <quillory/inject/monitors.hpp>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include <quillory/inject/x_display.hpp>

namespace quillory::monitors {

// Holds the X connection between calls. It is empty until the first list call opens it, and it is
// emptied again after a failed check.
struct Lister::State {
    std::optional<x_display::Connection> connection;
};

Lister::Lister() : state_(std::make_unique<State>()) {}
Lister::~Lister() = default;
Lister::Lister(Lister&&) noexcept = default;
Lister& Lister::operator=(Lister&&) noexcept = default;

Result<std::vector<Monitor>> Lister::list() {
    if (!state_->connection) {
        auto opened = x_display::Connection::open();
        if (!opened) return fail(std::move(opened.error()).context("listing the monitors"));
        // Having no display to open is not an error here: the result is simply no monitors.
        if (!*opened) return std::vector<Monitor>{};
        state_->connection = std::move(**opened);
    }
    x_display::Connection& connection = *state_->connection;
    Display* display = connection.get();

    std::vector<Monitor> out;
    int count = 0;
    // True asks for the active monitors only. The returned array and each atom name are freed here
    // with the matching Xlib call.
    XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; infos != nullptr && i < count; ++i) {
        const XRRMonitorInfo& info = infos[i];
        Monitor m;
        if (char* name = XGetAtomName(display, info.name)) {
            m.name = name;
            XFree(name);
        }
        // A negative width or height becomes 0 before the unsigned cast, so it cannot wrap to a
        // huge size.
        m.rect = engine::Rect{info.x, info.y, static_cast<std::uint32_t>(std::max(info.width, 0)),
                              static_cast<std::uint32_t>(std::max(info.height, 0))};
        m.primary = info.primary != 0;
        out.push_back(std::move(m));
    }
    if (infos != nullptr) XRRFreeMonitors(infos);

    // This check comes before the null test, so a broken connection is reported as a broken
    // connection rather than as a missing RandR.
    if (auto checked = connection.check(); !checked) {
        // The next call starts over with a new connection.
        state_->connection.reset();
        return fail(std::move(checked.error()).context("listing the monitors"));
    }
    // A live connection that still returned no array is taken to lack RandR 1.5.
    if (infos == nullptr) {
        return fail(Error(fmt::format("the X server {} has no RandR 1.5", connection.name())).context("listing the monitors"));
    }
    return out;
}

}  // namespace quillory::monitors
