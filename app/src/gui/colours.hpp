#pragma once
// The window's colours that carry meaning: the four status colours (card
// borders, status texts and dots, the tray icon) and the window icon's blue.

#include <cstdint>

namespace quillory::gui {

// An opaque colour.
struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;

    // Red in bits 0-7, green in 8-15, blue in 16-23, as the icon drawing takes it.
    constexpr std::uint32_t packed() const {
        return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16);
    }
};

namespace colours {
inline constexpr Rgb red{207, 34, 46};     // something is broken
inline constexpr Rgb green{46, 160, 67};   // connected, done
inline constexpr Rgb amber{214, 150, 20};  // the user has to act
inline constexpr Rgb grey{130, 130, 130};  // waiting, idle, off
inline constexpr Rgb window_icon{38, 110, 200};
}  // namespace colours

}  // namespace quillory::gui
