/*
 * Maps pen coordinates from 0..65535 onto the screen. fit_area builds a Mapping whose bounds are
 * the monitor and whose target has the device's aspect ratio. The target is grown along one axis
 * and centred, so its ends on that axis extend past the monitor. With stretch, no area or no
 * usable ratio, the target is the monitor itself. map_point scales each axis into the target, then
 * clamps the result into the bounds.
 */
#include <quillory/engine/mapping.hpp>

#include <algorithm>
#include <cmath>

#include <quillory/engine/saturate.hpp>

namespace quillory::mapping {

namespace {

using engine::Rect;

// Width over height of the drawing area: millimetres when usable, else pixels.
std::optional<double> aspect_ratio(const protocol::ActiveArea& area) {
    const double wmm = area.width_mm;
    const double hmm = area.height_mm;
    // The finite check rejects a ratio that overflows to infinity when the height is tiny.
    if (wmm > 0 && hmm > 0 && std::isfinite(wmm / hmm)) return wmm / hmm;
    // The pixel fallback needs both sizes nonzero, and otherwise nullopt keeps the plain monitor
    // mapping.
    if (area.width_px != 0 && area.height_px != 0)
        return static_cast<double>(area.width_px) / static_cast<double>(area.height_px);
    return std::nullopt;
}

// The larger of `at_least` and `span` rounded and capped.
std::uint32_t fitted_span(std::uint32_t at_least, double span) {
    const double capped = std::min(std::round(span), static_cast<double>(max_target_span));
    // Never below the monitor's own span, so the target only grows on that axis.
    return std::max(at_least, engine::saturate<std::uint32_t>(capped));
}

// origin + (outer - inner) / 2, taken modulo 2^32.
std::int32_t centred(std::int32_t origin, std::uint32_t outer, std::uint32_t inner) {
    // The difference is signed: outer 1920 with inner 2400 gives a shift of -240, moving the
    // origin left.
    const std::int64_t shift = (static_cast<std::int64_t>(outer) - static_cast<std::int64_t>(inner)) / 2;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(origin) + shift));
}

std::int32_t map_axis(std::uint16_t position, std::int32_t target_start, std::uint32_t target_size,
                      std::int32_t bounds_start, std::uint32_t bounds_size) {
    const std::uint64_t span = target_size == 0 ? 0 : target_size - 1;
    // Rounds to the nearest pixel, so 0 maps to the target's first pixel and 65535 to its last.
    // For width 1920, position 32768 gives (32768*1919+32767)/65535 = 960.
    const std::uint64_t offset = (position * span + 32767) / 65535;
    const auto coord = engine::saturate_int<std::int32_t>(target_start + static_cast<std::int64_t>(offset));
    const std::int64_t bounds_span = bounds_size == 0 ? 0 : bounds_size - 1;
    const auto last = engine::saturate_int<std::int32_t>(bounds_start + bounds_span);
    // Points in the parts of the target beyond the monitor land on the monitor's edge.
    return std::clamp(coord, bounds_start, last);
}

}  // namespace

Mapping fit_area(const Rect& monitor, const std::optional<protocol::ActiveArea>& area, bool stretch) {
    Mapping m{monitor, monitor};
    // A zero-sized monitor keeps the identity mapping, which avoids dividing by a zero height in
    // the ratio test.
    if (!area || stretch || monitor.width == 0 || monitor.height == 0) return m;
    const auto f = aspect_ratio(*area);
    if (!f) return m;
    const std::uint32_t w = monitor.width;
    const std::uint32_t h = monitor.height;
    std::uint32_t new_w = w;
    std::uint32_t new_h = h;
    // A device wider than the monitor widens the target to f*h, and otherwise heightens it to w/f.
    // For example, 1920x1080 with f 1.6 gives a height of 1200 and a top moved up by 60.
    if (*f > static_cast<double>(w) / static_cast<double>(h)) {
        new_w = fitted_span(w, *f * h);
    } else {
        new_h = fitted_span(h, w / *f);
    }
    m.target = Rect{centred(monitor.left, w, new_w), centred(monitor.top, h, new_h), new_w, new_h};
    return m;
}

ScreenPoint map_point(const Mapping& m, std::uint16_t x, std::uint16_t y) {
    return ScreenPoint{map_axis(x, m.target.left, m.target.width, m.bounds.left, m.bounds.width),
                       map_axis(y, m.target.top, m.target.height, m.bounds.top, m.bounds.height)};
}

}  // namespace quillory::mapping
