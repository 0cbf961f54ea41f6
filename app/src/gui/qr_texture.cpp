/*
 * Turns a text into a QR texture and keeps the last one in a caller-owned cache. `texture` reuses
 * the cached texture when the stored bytes equal the text. Otherwise it encodes the text, paints
 * an RGBA image with `paint`, uploads it through the context, and wipes both the image and the
 * module matrix. Only after a successful upload is the old texture released and the payload
 * replaced, so a failure leaves the cache as it was.
 */
#include "gui/qr_texture.hpp"

#include <algorithm>
#include <cstring>

#include "quillory/core/log.hpp"

namespace quillory::qr {

namespace {

constexpr int module_pixels = 4;
// 16 pixels are 4 modules of 4 pixels on each side.
constexpr int quiet_pixels = 16;

// Byte-for-byte equality; for an empty text only the sizes are compared, so memcmp never sees the
// data pointers of empty buffers.
bool holds(const SecretBytes& payload, std::string_view text) {
    return payload.size() == text.size() &&
           (text.empty() || std::memcmp(payload.data(), text.data(), text.size()) == 0);
}

}  // namespace

gui::Image paint(const Matrix& matrix) {
    // For example, a 21-module code gives 4 × 21 + 2 × 16 = 116 pixels per side.
    const int side = module_pixels * matrix.size + 2 * quiet_pixels;
    gui::Image image{static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side),
                     std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4, 255)};
    for (int y = 0; y < matrix.size; ++y) {
        for (int x = 0; x < matrix.size; ++x) {
            if (!matrix.at(x, y)) continue;
            for (int row = 0; row < module_pixels; ++row) {
                const int py = quiet_pixels + module_pixels * y + row;
                // First byte of this pixel row of the module: the quiet zone offsets both axes,
                // and each pixel takes 4 bytes.
                auto* px = &image.rgba[(static_cast<std::size_t>(py) * side + quiet_pixels + module_pixels * x) * 4];
                for (int col = 0; col < module_pixels; ++col, px += 4) {
                    px[0] = px[1] = px[2] = 0;  // alpha stays 255
                }
            }
        }
    }
    return image;
}

void QrCache::clear() {
    texture.reset();
    payload.wipe();
}

std::shared_ptr<gui::Texture> texture(QrCache& cache, gui::Context& context, std::string_view text) {
    if (cache.texture && holds(cache.payload, text)) return cache.texture;
    auto matrix = encode(text);
    if (!matrix) return nullptr;
    gui::Image image = paint(*matrix);
    auto made = context.load_texture("qr-code", image, gui::TextureFilter::Nearest);
    // The image shows the text as well.
    secure_wipe(image.rgba.data(), image.rgba.size());
    // The dark modules encode the same text, so they are cleared too.
    std::fill(matrix->dark.begin(), matrix->dark.end(), false);
    if (!made) {
        QLOG_WARN("quillory::gui", "can't show a QR code", {"error", made.error().joined()});
        return nullptr;
    }
    // The old texture is dropped before the new payload and texture are stored.
    cache.texture.reset();
    cache.payload = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    cache.texture = std::move(*made);
    return cache.texture;
}

}  // namespace quillory::qr
