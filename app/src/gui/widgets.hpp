#pragma once
// Small widgets the pages share: explanatory text with **strong** words, a
// numbered instruction, the status dot and a dot with its text.

#include <string_view>

#include "gui/colours.hpp"
#include "gui/toolkit.hpp"

namespace quillory::widgets {

// One marked-up paragraph, flowing and wrapping at the available width. "**"
// toggles between plain and strong (the theme's strong text colour, same
// font): the pieces between markers alternate plain, strong, plain, … so an
// odd number of markers leaves the rest strong. Empty pieces draw nothing.
void marked_up_text(std::string_view text);

// "{number}." in strong, a normal gap, then the marked-up text; its wrapped
// lines start at the step's left edge, under the number.
void numbered_step(unsigned number, std::string_view text);

// A 12 x 12 point area with a filled circle of radius 5 points in `colour`.
void status_dot(gui::Rgb colour);

// A status dot, then `text` in `style` beside it, centred on the text's first
// line; the text wraps at the available width under itself.
void dot_label(gui::Rgb colour, std::string_view text, gui::TextStyle style);

}  // namespace quillory::widgets
