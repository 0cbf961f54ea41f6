#pragma once
// The desktop's light or dark preference, asked once when the window opens.
// Linux: the XDG desktop portal's org.freedesktop.appearance color-scheme on
// the session bus. Without an answer (no session bus, no portal, no
// preference) the window is dark.

#include "gui/toolkit.hpp"

namespace quillory::gui {

Theme system_theme();

}  // namespace quillory::gui
