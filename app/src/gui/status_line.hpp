#pragma once
// The one-line summary of the service that the side panel and the tray icon
// show: a colour and a text.

#include <string>

#include "gui/colours.hpp"
#include "status/status.hpp"

namespace quillory::gui {

struct StatusLine {
    Rgb colour;
    std::string text;
    friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

// The first that holds: the listener failed ("Not running", red), a device
// is connected ("Connected (Wi-Fi)" or "Connected (USB)", green), a pairing
// window is open ("Pairing…", amber), listening ("Waiting for a device",
// grey), else "Starting…" (grey).
StatusLine status_line(const status::ServiceStatus& status);

}  // namespace quillory::gui
