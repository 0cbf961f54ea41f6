#pragma once
// A rectangle in physical pixels of the virtual desktop: a monitor, the union
// of all monitors, or the screen area the device's drawing area maps onto.

#include <cstdint>

#include <fmt/format.h>

namespace quillory::engine {

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace quillory::engine

// Debug form: "Rect { left: 0, top: 0, width: 1920, height: 1080 }".
template <>
struct fmt::formatter<quillory::engine::Rect> : fmt::formatter<fmt::string_view> {
    template <class Context>
    auto format(const quillory::engine::Rect& r, Context& ctx) const {
        return fmt::format_to(ctx.out(), "Rect {{ left: {}, top: {}, width: {}, height: {} }}", r.left, r.top,
                              r.width, r.height);
    }
};
