#pragma once
// The central panel's body: a small gap, the page's heading, then the page.
// Pages are plain functions that draw from the frame's one status snapshot
// and act only by sending a ServiceCommand or changing the App.

#include <functional>
#include <string_view>

#include "gui/colours.hpp"
#include "service/status.hpp"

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

// ---------------------------------------------------------------- Settings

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

// ---------------------------------------------------------------- USB connectivity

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
void adb_search_row();
// The entry of the "Advanced >" menu that starts a search for an installed adb.
void use_installed_adb_button(bool enabled, gui::App& app, gui::Context& context);

}  // namespace quillory::pages
