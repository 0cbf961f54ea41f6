#pragma once
// Lower-case hexadecimal text of bytes, and back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::hex {

// Two lower-case digits per byte.
std::string encode(std::span<const std::uint8_t> bytes);

// Two digits (either case) per byte; nullopt for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace quillory::hex
