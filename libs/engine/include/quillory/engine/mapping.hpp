#pragma once
// Places the device's drawing area on the screen: `fit_area` computes once
// per change of area, monitor or mode the screen rectangle the whole area
// corresponds to; `map_point` turns each pen position into a pixel inside
// the monitor.

#include <cstdint>
#include <optional>

#include <quillory/engine/rect.hpp>
#include <quillory/protocol/message.hpp>

namespace quillory::mapping {

// The mapping mode ("keep-proportions" and "stretch" in the settings).
enum class Aspect : std::uint8_t { KeepProportions = 0, Stretch = 1 };

struct Mapping {
    engine::Rect target;  // what the whole drawing area covers; may reach beyond the monitor
    engine::Rect bounds;  // the monitor; every mapped point is clamped into it
    bool operator==(const Mapping&) const = default;
};

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// Widest or tallest target the fit produces, for extreme aspect ratios.
inline constexpr std::uint32_t max_target_span = 536870911;  // 2^29 - 1

Mapping fit_area(const engine::Rect& monitor, const std::optional<protocol::ActiveArea>& area, bool stretch);
ScreenPoint map_point(const Mapping& mapping, std::uint16_t x, std::uint16_t y);

}  // namespace quillory::mapping
