#pragma once
// The display monitors the pen is mapped onto, as the system lists them: on
// Windows through EnumDisplayMonitors, elsewhere the X server's monitors
// through XRandR.

#include <memory>
#include <string>
#include <vector>

#include <quillory/core/error.hpp>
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

}  // namespace quillory::monitors
