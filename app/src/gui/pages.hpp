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

}  // namespace quillory::pages
