#pragma once
// The pairing URI as a QR code: error-correction level M, the smallest
// version that holds the text, segment modes chosen automatically, and the
// level never raised beyond M (the phone's scanner copes, and a smaller code
// draws better in a terminal).

#include <string>
#include <string_view>
#include <vector>

#include "quillory/core/error.hpp"

namespace quillory::qr {

// The module grid of one QR code, without its quiet zone.
struct Matrix {
    int size = 0;
    std::vector<bool> dark;  // row-major, size * size
    bool at(int x, int y) const {
        return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y * size + x)];
    }
};

// Fails with the encoder's text when the URI does not fit in any version.
Result<Matrix> encode(std::string_view text);

// The code as text with a light quiet zone of 4 modules: each character holds
// one module column and two module rows (" ", "▄", "▀", "█"); every row ends
// with a line feed.
std::string draw_text(const Matrix& matrix);

}  // namespace quillory::qr
