/*
 * Rasterises the icon. render samples each pixel at 16 points, keeps those inside the rounded tile
 * and counts how many of them also fall on the pen. The pen share sets the colour and the tile
 * share sets the alpha. notification_icon renders 32 pixels square and wraps the bytes as a tray
 * image.
 */
#include "gui/icon.hpp"

#include <algorithm>
#include <cmath>

namespace quillory::icon {

namespace {

// Unit coordinates: x from 0 (left) to 1 (right), y from 0 (top) to 1 (bottom).
bool in_tile(float x, float y) {
    // Distances beyond the edge of a square of half-side 0.28; adding the 0.22 corner radius
    // brings the straight edges out to 0.5, the full tile, and 0.0484 is 0.22 squared.
    const float dx = std::fabs(x - 0.5f) - 0.28f;
    const float dy = std::fabs(y - 0.5f) - 0.28f;
    // Outside only in a corner, beyond the 0.22 radius.
    return !(dx > 0.0f && dy > 0.0f && dx * dx + dy * dy > 0.0484f);
}

bool in_pen(float x, float y) {
    // With y pointing down, x + y = 1 runs from the lower left (0, 1) to the upper right (1, 0);
    // the body is 0.18 wide, while the tip, between 0.14 and 0.22 of the way along, is 0.10.
    const float a = std::fabs(x + y - 1.0f) / 1.4142135f;  // distance from the rising diagonal
    const float b = (x - y + 1.0f) / 2.0f;                 // 0 at the lower left, 1 at the upper right
    const bool body = a < 0.09f && b >= 0.22f && b < 0.82f;
    const bool tip = a < 0.05f && b >= 0.14f && b < 0.22f;
    return body || tip;
}

std::uint8_t blend(float f, std::uint32_t component) {
    // Mixes towards white: f = 1 gives 255, f = 0 keeps the tile's component.
    const float value = std::round((1.0f - f) * static_cast<float>(component) + f * 255.0f);
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

}  // namespace

std::vector<std::uint8_t> render(std::uint32_t size, std::uint32_t colour) {
    static constexpr float offsets[4] = {0.125f, 0.375f, 0.625f, 0.875f};
    // Red, green and blue, taken from the low byte upwards.
    const std::uint32_t rgb[3] = {colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF};
    const float side = static_cast<float>(size);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
    for (std::uint32_t i = 0; i < size; ++i) {
        for (std::uint32_t j = 0; j < size; ++j) {
            int covered = 0;
            int pen = 0;
            for (float cy : offsets) {
                for (float cx : offsets) {
                    const float x = (static_cast<float>(j) + cx) / side;
                    const float y = (static_cast<float>(i) + cy) / side;
                    if (!in_tile(x, y)) continue;
                    ++covered;
                    if (in_pen(x, y)) ++pen;
                }
            }
            // Pixels with no sample in the tile stay all zeros, fully transparent.
            if (covered == 0) continue;
            const float f = static_cast<float>(pen) / static_cast<float>(covered);
            std::uint8_t* px = &out[(static_cast<std::size_t>(i) * size + j) * 4];
            for (int c = 0; c < 3; ++c) px[c] = blend(f, rgb[c]);
            // Coverage sets alpha: 16 of 16 samples give 255, 8 give 127.
            px[3] = static_cast<std::uint8_t>(covered * 255 / 16);
        }
    }
    return out;
}

Result<tray::Image> notification_icon(gui::Rgb colour) {
    constexpr std::uint32_t size = 32;
    return tray::Image::from_rgba(size, render(size, colour.packed()));
}

}  // namespace quillory::icon
