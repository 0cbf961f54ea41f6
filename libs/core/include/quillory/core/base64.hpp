#pragma once
// Base64 in the standard (RFC 4648 §4) and URL-safe (§5) alphabets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding { With, Without };

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding);

// Strict decoding: only the alphabet's characters, no white space. With
// Padding::With the input must be padded to a multiple of four; with
// Padding::Without it must carry no "=". Unused trailing bits must be zero, so
// each byte string has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet, Padding padding);

// The URL-safe form without padding, used for ids and keys in files and URIs.
inline std::string encode_url(std::span<const std::uint8_t> bytes) {
    return encode(bytes, Alphabet::UrlSafe, Padding::Without);
}
inline std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
    return decode(text, Alphabet::UrlSafe, Padding::Without);
}

}  // namespace quillory::base64
