/*
 * Encodes text into a QR module grid with the qrcodegen library and draws a grid as half-block
 * characters. encode copies the code's modules row by row into a Matrix, and any exception from
 * the encoder becomes a failed Result.
 */
#include "console/qr.hpp"

#include <exception>
#include <string>

#include <qrcodegen.hpp>

namespace quillory::qr {

Result<Matrix> encode(std::string_view text) {
    try {
        const std::string owned(text);
        const auto segments = qrcodegen::QrSegment::makeSegments(owned.c_str());
        const auto code = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM,
                                                            qrcodegen::QrCode::MIN_VERSION,
                                                            qrcodegen::QrCode::MAX_VERSION, -1,
                                                            /*boostEcl=*/false);
        Matrix matrix;
        matrix.size = code.getSize();
        matrix.dark.resize(static_cast<std::size_t>(matrix.size * matrix.size));
        for (int y = 0; y < matrix.size; ++y)
            for (int x = 0; x < matrix.size; ++x)
                matrix.dark[static_cast<std::size_t>(y * matrix.size + x)] = code.getModule(x, y);
        return matrix;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string draw_text(const Matrix& matrix) {
    constexpr int quiet = 4;
    const int total = matrix.size + 2 * quiet;
    std::string out;
    // Each text row holds two module rows. With size 21 the total is 29, so rows 0, 2, …, 28 give
    // 15 lines. The last line's lower half lies outside the grid, and at() reads it as light.
    for (int row = 0; row < total; row += 2) {
        for (int col = 0; col < total; ++col) {
            const bool upper = matrix.at(col - quiet, row - quiet);
            const bool lower = matrix.at(col - quiet, row + 1 - quiet);
            out += upper ? (lower ? "█" : "▀") : (lower ? "▄" : " ");
        }
        out += '\n';
    }
    return out;
}

}  // namespace quillory::qr
