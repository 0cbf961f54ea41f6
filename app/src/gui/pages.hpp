#pragma once
// The central panel's body: a small gap, the page's heading, then the page.
// Pages are plain functions that draw from the frame's one status snapshot
// and act only by sending a ServiceCommand or changing the App; one file per
// page (page_*.cpp), with the parts two pages share declared here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/colours.hpp"
#include "gui/qr_texture.hpp"
#include "integration/display.hpp"
#include "quillory/protocol/message.hpp"
#include "status/status.hpp"

namespace quillory::gui {
class App;
class Context;
}

namespace quillory::pages {

// The current page under its heading; Licences draws only the gap (the
// central panel shows the licence viewer instead). The context is for what
// pages ask of the toolkit (QR textures, repaints).
void show(gui::App& app, const status::ServiceStatus& status, gui::Context& context);

// The title in the heading style, then 6 points of space.
void heading(std::string_view title);

// A framed box as wide as the page: inner margin 14, corners 8, a 1.5-point
// border in `colour`, the theme's faint fill; 8 points of space follow it.
// Inside, the available width is the card's.
void card(gui::Rgb colour, const std::function<void()>& body);

// ---------------------------------------------------------------- Home (page_home.cpp)

void home(gui::App& app, const status::ServiceStatus& status, gui::Context& context);

// The amber cards about the network and the firewall (public network, Wi-Fi
// firewall, Mobile Hotspot firewall, in that order), each only when it
// applies and no device is connected. The Home and Pair pages show them.
void network_warnings(const status::ServiceStatus& status);

// The pen settings a device sent, in words: "turned 90°, smoothing 30 %", or
// empty when they are the defaults.
std::string pen_summary(const protocol::PenConfig& pen);

// The "This PC" and "Paired devices" columns (page_home_overview.cpp). The
// display state is locked only to copy the drawing target.
void overview_columns(const status::ServiceStatus& status, const std::optional<std::string>& monitor,
                      const display::DisplayHandle& display);

// The "Pen goes to" row's text, and whether it is a warning.
struct TargetText {
    std::string text;
    bool warning = false;
};
TargetText drawing_target_text(const display::MonitorTarget& target, const std::optional<std::string>& monitor);

// ---------------------------------------------------------------- Pair (page_pair.cpp)

void pair(gui::App& app, const status::ServiceStatus& status, gui::Context& context);

// A pairing window lasts 2 minutes; the bar shows what is left of it.
inline constexpr std::chrono::seconds pairing_window_length{120};

// What is left of an open pairing window, never below zero.
std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point expires_at,
                                   std::chrono::steady_clock::time_point now);
// "valid for 1:59, one device" (whole seconds) and the bar's fill, 0 to 1.
std::string countdown_text(std::chrono::nanoseconds left);
float countdown_fraction(std::chrono::nanoseconds left);

// ---------------------------------------------------------------- Devices (page_devices.cpp)

void devices(gui::App& app, const status::ServiceStatus& status);

// ---------------------------------------------------------------- Help and Licences (page_help.cpp)

void help(gui::App& app, const status::ServiceStatus& status);

// The licence viewer, drawn by the central panel in place of `show`.
void licences(gui::App& app);

// The lines of a text: broken at line feeds, one carriage return before a
// line feed dropped, no empty line after a final line feed. Views into the
// text; nothing is copied.
std::vector<std::string_view> licence_lines(std::string_view text);

// ---------------------------------------------------------------- Settings (page_settings.cpp)

// The settings form: drawing area, connection, start-up, then "Save" and
// "Undo changes" and the last Save's notice. Edits only the App's edited
// copies; nothing takes effect before Save.
void settings(gui::App& app);
// Whether anything on the page differs from what was last saved.
bool settings_changed(const gui::App& app);
// The "Save" and "Undo changes" buttons, enabled while `changed`.
void save_settings(bool changed, gui::App& app);
// What the two buttons do.
void save(gui::App& app);
void undo(gui::App& app);

// ---------------------------------------------------------------- USB connectivity (page_usb.cpp)

// The USB status card, the adb notice, the set-up steps for the mobile device
// and the adb in use.
void usb_page(gui::App& app, const status::ServiceStatus& status, gui::Context& context);
void usb_off_card(gui::App& app);
void usb_searching_card();
void usb_setup_card(gui::App& app, const status::ServiceStatus& status, gui::Context& context);
void usb_no_device_card();
void usb_device_list(const status::ServiceStatus& status);
void usb_device_row(const adb::AdbDevice& device);
void usb_setup_buttons(bool busy, gui::App& app, gui::Context& context);
void adb_search_row(bool turning);
// The entry of the "Advanced >" menu that starts a search for an installed adb.
void use_installed_adb_button(bool enabled, gui::App& app, gui::Context& context);

}  // namespace quillory::pages
