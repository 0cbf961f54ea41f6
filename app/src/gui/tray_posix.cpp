// The Linux half of the notification-area icon. The StatusNotifierItem over
// D-Bus is still to come: creating the icon fails, and the window then runs
// without one (closing it ends the program).

#include "gui/tray.hpp"

namespace quillory::tray {

struct Image::Native {};

Image::Image(std::uint32_t size, std::vector<std::uint8_t> bytes, std::shared_ptr<Native> native)
    : size_(size), bytes_(std::move(bytes)), native_(std::move(native)) {}

Result<Image> Image::from_rgba(std::uint32_t size, std::span<const std::uint8_t> rgba) {
    const std::size_t pixels = static_cast<std::size_t>(size) * size;
    if (size == 0 || rgba.size() != pixels * 4) return fail("the icon's pixels don't match its size");
    // RGBA to ARGB32, the integer written big-endian: A, R, G, B.
    std::vector<std::uint8_t> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        argb[i * 4 + 0] = rgba[i * 4 + 3];
        argb[i * 4 + 1] = rgba[i * 4 + 0];
        argb[i * 4 + 2] = rgba[i * 4 + 1];
        argb[i * 4 + 3] = rgba[i * 4 + 2];
    }
    return Image(size, std::move(argb), nullptr);
}

Result<std::unique_ptr<TrayIcon>> create(Options) {
    return fail("not built yet");
}

}  // namespace quillory::tray
