#pragma once
// The program's icon, drawn at run time: a rounded square in one colour with
// a white pen lying diagonally across it, tip towards the lower left,
// smoothed by 4 x 4 supersampling.

#include <cstdint>
#include <vector>

#include "gui/colours.hpp"
#include "gui/tray.hpp"
#include "quillory/core/error.hpp"

namespace quillory::icon {

// `size` x `size` RGBA pixels (not premultiplied), rows from the top.
// `colour` holds red in bits 0-7, green in 8-15, blue in 16-23; the rest is
// ignored. `size` is at least 1.
std::vector<std::uint8_t> render(std::uint32_t size, std::uint32_t colour);

// The notification-area icon in `colour`: 32 x 32 pixels, in the form the
// notification area takes; its refusal as the error.
Result<tray::Image> notification_icon(gui::Rgb colour);

}  // namespace quillory::icon
