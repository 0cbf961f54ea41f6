/*
 * Lower-case hex for bytes, and decoding that takes either case but nothing else.
 */
#include "quillory/core/hex.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillory::hex {

std::string encode(std::span<const std::uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // An odd count would leave half a byte; empty text gives no bytes.
    if (text.size() % 2 != 0) return std::nullopt;
    // Checked first: from_chars alone would take a single digit.
    const auto digit = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char* first = text.data() + 2 * i;
        if (!digit(first[0]) || !digit(first[1])) return std::nullopt;
        std::from_chars(first, first + 2, out[i], 16);
    }
    return out;
}

}  // namespace quillory::hex
