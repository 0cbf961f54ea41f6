#pragma once
// The display monitors the pen is mapped onto, as the system lists them: on
// Windows through EnumDisplayMonitors, elsewhere the X server's monitors
// through XRandR.

#include <memory>
#include <string>
#include <vector>

#include <quillory/core/error.hpp>
#include <quillory/core/stop_signal.hpp>
#include <quillory/engine/rect.hpp>

namespace quillory::monitors {

// A display monitor as the system lists it.
struct Monitor {
    std::string name;  // the device name, UTF-8
    engine::Rect rect;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
};

// Lists the monitors, keeping what it needs between calls (on X, one
// connection to the server, opened again after a failure). Used by one
// thread at a time.
class Lister {
public:
    Lister();
    ~Lister();
    Lister(Lister&&) noexcept;
    Lister& operator=(Lister&&) noexcept;

    // The monitors in the system's order. Empty when there is no display at
    // all (on X: DISPLAY unset). Fails when the display server can't be
    // reached or goes away during the query; nothing stands in for it.
    Result<std::vector<Monitor>> list();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Waits for the system to announce that the monitor layout may have
// changed: on X, RandR's screen, CRTC and output events on a connection of
// its own (and every 30 seconds, for monitors a client defines itself, which
// come with no event); without a display, never. Windows announces layout changes only to windows, so there a
// second passes instead (the layout is listed again each time). While the
// X server can't be reached, a second passes between tries. Used by one
// thread at a time.
class LayoutChanges {
public:
    LayoutChanges();
    ~LayoutChanges();
    LayoutChanges(const LayoutChanges&) = delete;
    LayoutChanges& operator=(const LayoutChanges&) = delete;

    // True when the layout may have changed since the previous call; false
    // once `stop` is requested.
    bool wait(StopSignal& stop);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillory::monitors
