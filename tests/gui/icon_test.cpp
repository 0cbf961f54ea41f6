// The drawn icon, the tray's pixmap of it, the status line and the QR image:
// what needs no window.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console/qr.hpp"
#include "gui/colours.hpp"
#include "gui/icon.hpp"
#include "gui/qr_texture.hpp"
#include "gui/status_line.hpp"
#include "gui/tray.hpp"

namespace quillory::gui {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Byte offset of a pixel in a square RGBA image is (row * size + col) * 4; row 1, col 2 of a
// 32-pixel icon starts at (32 + 2) * 4 = 136.
Pixel pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t size, std::uint32_t row, std::uint32_t col) {
    const std::size_t i = (static_cast<std::size_t>(row) * size + col) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

TEST(Icon, WorkedPixelsOfThe32PixelIcon) {
    struct Case {
        Rgb colour;
        std::uint32_t row, col;
        Pixel expected;
    };
    // Each case renders a fresh 32-pixel icon in its colour and reads one pixel.
    const Case cases[] = {
        // Corners are outside the rounded tile.
        {colours::grey, 0, 0, {0, 0, 0, 0}},
        {colours::green, 0, 31, {0, 0, 0, 0}},
        {colours::red, 31, 0, {0, 0, 0, 0}},
        {colours::amber, 31, 31, {0, 0, 0, 0}},
        // The middle of an edge is the plain colour, opaque.
        {colours::grey, 0, 16, {130, 130, 130, 255}},
        {colours::green, 0, 16, {46, 160, 67, 255}},
        {colours::window_icon, 16, 0, {38, 110, 200, 255}},
        // The centre lies on the pen: white.
        {colours::green, 15, 15, {255, 255, 255, 255}},
        {colours::green, 15, 16, {255, 255, 255, 255}},
        {colours::red, 16, 15, {255, 255, 255, 255}},
        {colours::red, 16, 16, {255, 255, 255, 255}},
        // The tip's edge blends the colour into white.
        {colours::grey, 27, 4, {208, 208, 208, 255}},
    };
    for (const Case& c : cases) {
        const auto rgba = icon::render(32, c.colour.packed());
        // render returns size * size pixels of four bytes each, RGBA.
        ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
        EXPECT_EQ(pixel(rgba, 32, c.row, c.col), c.expected) << "row " << c.row << " col " << c.col;
    }
}

TEST(Icon, AlphaDependsOnTheSizeAloneAndColourOnlyTouchesTheTile) {
    // Sizes from a single pixel up to 64 all keep the shape independent of the colour.
    for (std::uint32_t size : {1u, 16u, 32u, 64u}) {
        const auto grey = icon::render(size, colours::grey.packed());
        const auto blue = icon::render(size, colours::window_icon.packed() | 0xFF000000u);  // bits 24-31 ignored
        ASSERT_EQ(grey.size(), blue.size());
        // Alpha bytes sit at offsets 3, 7, 11 and so on; they must match between the two colours
        // at every size.
        for (std::size_t i = 3; i < grey.size(); i += 4) ASSERT_EQ(grey[i], blue[i]) << "size " << size;
        // Pure white pixels are the pen's in every colour.
        for (std::size_t i = 0; i < grey.size(); i += 4) {
            const bool white_grey = grey[i] == 255 && grey[i + 1] == 255 && grey[i + 2] == 255;
            const bool white_blue = blue[i] == 255 && blue[i + 1] == 255 && blue[i + 2] == 255;
            ASSERT_EQ(white_grey, white_blue) << "size " << size << " byte " << i;
        }
    }
    // Partly covered edge pixels keep the full colour.
    const auto rgba = icon::render(32, colours::green.packed());
    bool saw_partial = false;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // Fully transparent and fully opaque pixels are skipped; the rest are partly covered, and
        // their coverage lives in alpha alone.
        if (rgba[i + 3] == 0 || rgba[i + 3] == 255) continue;
        saw_partial = true;
        EXPECT_EQ((Pixel{rgba[i], rgba[i + 1], rgba[i + 2], 0}), (Pixel{46, 160, 67, 0}));
    }
    // Proves that at least one partly covered pixel was checked above.
    EXPECT_TRUE(saw_partial);
}

// The tray gets the same pixels, as the ARGB32 pixmap a StatusNotifierItem carries.
// Where each byte of a pixel comes from in the RGBA the icon was drawn in:
// Linux's StatusNotifierItem takes ARGB in network order, Windows' icon
// bitmap BGRA.
#ifdef _WIN32
constexpr std::array<std::size_t, 4> tray_byte_source{2, 1, 0, 3};
#else
// Entry b is the RGBA index that tray byte b is taken from; on Linux, RGBA (208, 208, 208, 255)
// becomes the bytes 255, 208, 208, 208.
constexpr std::array<std::size_t, 4> tray_byte_source{3, 0, 1, 2};
#endif

TEST(TrayImage, PixmapHoldsTheIconsPixelsInTheSystemsOrder) {
    for (Rgb colour : {colours::grey, colours::green, colours::red, colours::amber}) {
        const auto rgba = icon::render(32, colour.packed());
        // notification_icon returns either the image or an error whose messages are joined for the
        // failure output.
        auto image = icon::notification_icon(colour);
        ASSERT_TRUE(image) << image.error().joined();
        EXPECT_EQ(image->size(), 32u);
        const auto& bytes = image->bytes();
        ASSERT_EQ(bytes.size(), rgba.size());
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            for (std::size_t b = 0; b < 4; ++b) ASSERT_EQ(bytes[i + b], rgba[i + tray_byte_source[b]]);
        }
    }
    const auto grey = icon::notification_icon(colours::grey);
    // The tip pixel at row 27, col 4, the worked pixel of the first test, starts at byte (27 * 32
    // + 4) * 4 = 3472.
    const std::size_t tip = (27 * 32 + 4) * 4;
    const Pixel tip_rgba{208, 208, 208, 255};
    Pixel expected{};
    for (std::size_t b = 0; b < 4; ++b) expected[b] = tip_rgba[tray_byte_source[b]];
    EXPECT_EQ((Pixel{grey->bytes()[tip], grey->bytes()[tip + 1], grey->bytes()[tip + 2], grey->bytes()[tip + 3]}),
              expected);
}

TEST(TrayImage, PixelsThatDontMatchTheSizeAreRefused) {
    const std::vector<std::uint8_t> short_by_one(32 * 32 * 4 - 1, 0);
    // One byte short of 32 * 32 pixels is refused, and so is a zero size with no bytes.
    EXPECT_FALSE(tray::Image::from_rgba(32, short_by_one));
    EXPECT_FALSE(tray::Image::from_rgba(0, {}));
}

TEST(StatusLine, FirstRuleThatHoldsWins) {
    status::SessionStatus wifi{"Tab", std::nullopt, PhoneId{}, engine::Transport::Wifi};
    status::SessionStatus usb{"Tab", std::nullopt, PhoneId{}, engine::Transport::Usb};
    server::PairingInfo pairing{"ABCD-EFGH-JKMN", "quillory://pair", {}, {}, 47100};
    struct Case {
        const char* name;
        status::ServiceStatus status;
        StatusLine expected;
    };
    // Builds a default status and applies one change to it, so each case states only what differs.
    auto with = [](auto change) {
        status::ServiceStatus s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"nothing yet", {}, {colours::grey, "Starting…"}},
        {"listening", with([](auto& s) { s.listening = true; }), {colours::grey, "Waiting for a device"}},
        {"pairing", with([&](auto& s) { s.listening = true; s.pairing = pairing; }), {colours::amber, "Pairing…"}},
        {"wifi", with([&](auto& s) { s.listening = true; s.session = wifi; }), {colours::green, "Connected (Wi-Fi)"}},
        {"usb", with([&](auto& s) { s.session = usb; }), {colours::green, "Connected (USB)"}},
        // A session ranks above an open pairing window.
        {"usb while pairing", with([&](auto& s) { s.pairing = pairing; s.session = usb; }),
         {colours::green, "Connected (USB)"}},
        // The listener's failure beats everything.
        {"listen error", with([&](auto& s) { s.listen_error = "taken"; s.session = wifi; s.pairing = pairing; }),
         {colours::red, "Not running"}},
    };
    // Each case compares the colour and the text of the line at once.
    for (const Case& c : cases) EXPECT_EQ(status_line(c.status), c.expected) << c.name;
}

TEST(QrImage, ModulesAreFourPixelBlocksInsideASixteenPixelQuietZone) {
    auto matrix = qr::encode("https://play.example.com/store/apps/details?id=com.ostrelsystems.quillory");
    ASSERT_TRUE(matrix) << matrix.error().joined();
    ASSERT_EQ(matrix->size, 37);  // version 5 at level M
    const Image image = qr::paint(*matrix);
    // 37 modules of 4 pixels give 148, plus a 16-pixel quiet zone on each side: 180.
    ASSERT_EQ(image.width, 180u);
    ASSERT_EQ(image.height, 180u);
    ASSERT_EQ(image.rgba.size(), 180u * 180u * 4u);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const Pixel p = pixel(image.rgba, image.width, y, x);
            // The modules cover pixels 16 to 163 on each axis; everything outside is quiet zone.
            const bool inside = x >= 16 && y >= 16 && x < 164 && y < 164;
            // A pixel belongs to module (x - 16) / 4; pixel 20 falls in module 1.
            const bool dark = inside && matrix->at(static_cast<int>((x - 16) / 4), static_cast<int>((y - 16) / 4));
            // Dark modules are opaque black, and every other pixel, the quiet zone included, is
            // opaque white.
            ASSERT_EQ(p, dark ? (Pixel{0, 0, 0, 255}) : (Pixel{255, 255, 255, 255})) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace quillory::gui
