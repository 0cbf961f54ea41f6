#pragma once
// QR codes the window draws as images: the text is encoded once per distinct
// text and kept as a texture in a cache that belongs to the place showing it.

#include <memory>
#include <string_view>

#include "console/qr.hpp"
#include "gui/toolkit.hpp"
#include "quillory/core/secret.hpp"

namespace quillory::qr {

// The code's image: each module 4 x 4 pixels, black on white, inside a white
// quiet zone of 4 modules; side = 4 x modules + 32 pixels.
gui::Image paint(const Matrix& matrix);

// One place's cached code. The pairing URI holds the pairing secret, so the
// text is kept in wiping storage and `clear` wipes it.
struct QrCache {
    SecretBytes payload;                     // the text the texture shows
    std::shared_ptr<gui::Texture> texture;   // none until the first success

    bool empty() const { return !texture; }
    // Releases the texture and wipes the text.
    void clear();
};

// The texture of `text` (named "qr-code", nearest-neighbour filtering), from
// the cache when it already shows that text; none when the text doesn't fit
// a QR code (level M), and the cache is then left as it was.
std::shared_ptr<gui::Texture> texture(QrCache& cache, gui::Context& context, std::string_view text);

}  // namespace quillory::qr
