#pragma once
// The pure arithmetic of the Windows backend's frames: pointer and pen flags,
// pressure scaling, the text describing a frame in error messages, and where
// a pinch's centre may sit on a monitor.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <quillory/engine/pen.hpp>
#include <quillory/engine/rect.hpp>

namespace quillory::pointer_frame {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

// One pen frame as the error messages describe it.
struct FrameSummary {
    std::uint32_t pointer_flags = 0;
    std::uint32_t pen_flags = 0;
    std::uint32_t pen_mask = 0;
    std::uint32_t pressure = 0;
    std::int32_t tilt_x = 0;
    std::int32_t tilt_y = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const FrameSummary&) const = default;

    // "pointerFlags=0x20002 penFlags=0x0 penMask=0x1 pressure=0 tilt=(0, 0) at (10, 20)".
    std::string text() const;
};

// 0..65535 becomes 1..1024.
std::uint32_t scale_pressure(std::uint16_t pressure);

// The frame for one pen event at screen point `at` (already placed on a monitor).
FrameSummary pen_frame(const engine::PenEvent& event, Point at, bool tilt_enabled);

// Keeps `p` inside `rect`, and horizontally `size / 2` away from its edges
// (the middle when the rectangle is narrower than `size`).
Point place_in_monitor(Point p, const engine::Rect& rect, std::int32_t size);

// The two contacts of a pinch: half the spread (at least 1) left and right
// of `centre`, kept on `area`, the pinch's monitor, when it is known (the
// system refuses contacts off the desktop; a monitor narrower than the
// spread would otherwise put them there).
std::array<Point, 2> pinch_contacts(Point centre, std::int32_t spread, const std::optional<engine::Rect>& area);

}  // namespace quillory::pointer_frame
