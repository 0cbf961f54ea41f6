/*
 * Turns engine pen events into Windows pointer frame values and places the touch points of a
 * pinch. pen_frame derives the pointer flags from the event kind, and pressure and the eraser flag
 * depend on contact. place_in_monitor and pinch_contacts keep points within a monitor, using
 * inclusive last-pixel bounds.
 */
#include <quillory/inject/pointer_frame.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quillory/engine/saturate.hpp>
#include <quillory/inject/winapi.hpp>

namespace quillory::pointer_frame {

namespace {

// Hover states carry INRANGE without INCONTACT, and Leave drops INRANGE to end the hover. A kind
// outside the switch yields no flags.
std::uint32_t pointer_flags(const engine::PenEvent& e) {
    switch (e.kind) {
        case engine::PenEventKind::Enter: return POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE;
        case engine::PenEventKind::Move:
            return POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE | (e.contact ? POINTER_FLAG_INCONTACT : 0);
        case engine::PenEventKind::Down: return POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
        case engine::PenEventKind::Up: return POINTER_FLAG_UP | POINTER_FLAG_INRANGE;
        case engine::PenEventKind::Leave: return POINTER_FLAG_UPDATE;
    }
    return 0;
}

// [first, first + max(size - 1, 0)], the end saturating.
std::int32_t last_pixel(std::int32_t first, std::uint32_t size) {
    // Widened to 64 bits so that first + size - 1 cannot overflow before it saturates. A size of 0
    // gives first itself.
    return engine::saturate_int<std::int32_t>(static_cast<std::int64_t>(first) + (size == 0 ? 0 : size - 1));
}

}  // namespace

std::string FrameSummary::text() const {
    return fmt::format("pointerFlags={:#x} penFlags={:#x} penMask={:#x} pressure={} tilt=({}, {}) at ({}, {})",
                       pointer_flags, pen_flags, pen_mask, pressure, tilt_x, tilt_y, x, y);
}

// Maps 0..65535 to 1..1024, rounding to nearest. For example, 0 gives 0 and then 1 through max,
// 32768 gives 512, and 65535 gives 1024. A touching pen therefore never reports zero pressure.
std::uint32_t scale_pressure(std::uint16_t pressure) {
    return std::max<std::uint32_t>((static_cast<std::uint32_t>(pressure) * 1024 + 32767) / 65535, 1);
}

FrameSummary pen_frame(const engine::PenEvent& e, Point at, bool tilt_enabled) {
    FrameSummary f;
    f.pointer_flags = pointer_flags(e);
    const bool in_contact = f.pointer_flags & POINTER_FLAG_INCONTACT;
    if (tilt_enabled) {
        f.tilt_x = std::clamp<std::int32_t>(e.tilt_x, -90, 90);
        f.tilt_y = std::clamp<std::int32_t>(e.tilt_y, -90, 90);
        f.pen_mask = PEN_MASK_PRESSURE | PEN_MASK_TILT_X | PEN_MASK_TILT_Y;
    } else {
        f.pen_mask = PEN_MASK_PRESSURE;
    }
    f.pressure = in_contact ? scale_pressure(e.pressure) : 0;
    if (e.barrel) f.pen_flags |= PEN_FLAG_BARREL;
    // The eraser end is the pen turned over, hovering or touching: dropping
    // INVERTED at contact reads to drawing programs as the pen turning back.
    if (e.eraser) f.pen_flags |= PEN_FLAG_INVERTED | (in_contact ? PEN_FLAG_ERASER : 0);
    f.x = at.x;
    f.y = at.y;
    return f;
}

Point place_in_monitor(Point p, const engine::Rect& rect, std::int32_t size) {
    const std::int32_t right = last_pixel(rect.left, rect.width);
    const std::int64_t span = static_cast<std::int64_t>(right) - rect.left;
    std::int32_t x = 0;
    // With size 1200, a monitor at 0 with width 1920 has span 1919, so x is clamped to [600,
    // 1319]. At width 1024 the span of 1023 is too small, and x becomes 511, the monitor's centre.
    if (span < size) {
        x = static_cast<std::int32_t>(rect.left + span / 2);
    } else {
        x = std::clamp(p.x, rect.left + size / 2, right - size / 2);
    }
    const std::int32_t y = std::clamp(p.y, rect.top, last_pixel(rect.top, rect.height));
    return Point{x, y};
}

std::array<Point, 2> pinch_contacts(Point centre, std::int32_t spread, const std::optional<engine::Rect>& area) {
    // half is at least 1 so the two contacts never coincide. A spread of 0 or 1 puts them at
    // centre.x - 1 and centre.x + 1, and a spread of 400 puts them 200 either side.
    const std::int32_t half = std::max(spread / 2, 1);
    std::array<Point, 2> at{Point{engine::saturate_int<std::int32_t>(std::int64_t{centre.x} - half), centre.y},
                            Point{engine::saturate_int<std::int32_t>(std::int64_t{centre.x} + half), centre.y}};
    if (area) {
        for (Point& p : at) p.x = std::clamp(p.x, area->left, last_pixel(area->left, area->width));
    }
    return at;
}

}  // namespace quillory::pointer_frame
