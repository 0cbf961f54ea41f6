/*
 * Lists monitors by passing each call straight to windows::enumerate_monitors, which keeps nothing
 * between calls. State therefore stays empty, and the moves are defaulted.
 */
#include <quillory/inject/monitors.hpp>

#include <quillory/inject/windows.hpp>

namespace quillory::monitors {

// EnumDisplayMonitors needs nothing kept between calls.
struct Lister::State {};

Lister::Lister() : state_(std::make_unique<State>()) {}
Lister::~Lister() = default;
Lister::Lister(Lister&&) noexcept = default;
Lister& Lister::operator=(Lister&&) noexcept = default;

Result<std::vector<Monitor>> Lister::list() { return windows::enumerate_monitors(); }

}  // namespace quillory::monitors
