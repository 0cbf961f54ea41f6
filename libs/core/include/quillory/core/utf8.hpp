#pragma once
// Reading UTF-8 text that came from outside: code points, validity, the
// replacement of invalid bytes, and Unicode white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::utf8 {

// One code point from `text` at `pos`, advancing `pos`; nullopt (advancing
// one byte) for an invalid sequence: a bad lead or continuation byte, one cut
// short, an overlong form, a surrogate or a value past U+10FFFF.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos);

bool valid(std::string_view bytes);

// The text with each byte that starts no valid sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// Outside text (device names, adb serials and messages) made safe to show on
// a terminal or in a list: control characters (C0, DEL, C1) and the
// zero-width and bidirectional format characters (U+200B-200F,
// U+202A-202E, U+2066-2069) are dropped, so a name can neither drive the
// terminal nor pose as another; invalid bytes become U+FFFD.
std::string printable(std::string_view text);

}  // namespace quillory::utf8
