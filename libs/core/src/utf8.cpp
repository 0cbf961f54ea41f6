/*
 * Strict UTF-8 decoding rejects overlong forms, surrogates and values beyond U+10FFFF; validation,
 * replacement of bad bytes, white-space trimming and removal of hidden control and directional
 * characters are all built on it.
 */
#include "quillory/core/utf8.hpp"

namespace quillory::utf8 {

// Requires pos < text.size(); on success pos moves past the sequence, and on any failure by
// exactly one byte, so callers resume at the next byte.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The length comes from the lead byte: 110xxxxx gives 2, 1110xxxx 3 and 11110xxx 4, while
    // continuation bytes and F8 to FF give 0.
    const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > text.size()) {
        ++pos;
        return std::nullopt;
    }
    // This keeps the lead's payload bits: for len 3 the mask is 0xFF >> 4 = 0x0F.
    char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[pos + k]);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest value each length may encode; for example, C0 80 decodes to 0, which is below
    // 0x80, so it is rejected as overlong.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += len;
    return cp;
}

bool valid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size())
        if (!decode(bytes, pos)) return false;
    return true;
}

namespace {

// The code points of `bytes` that `keep` accepts, each byte that starts no
// valid sequence replaced by U+FFFD.
template <class Keep>
std::string filtered(std::string_view bytes, Keep keep) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (const auto cp = decode(bytes, pos); !cp) {
            // U+FFFD encoded in UTF-8, one per rejected byte.
            out += "\xEF\xBF\xBD";
        } else if (keep(*cp)) {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace

std::string replace_invalid(std::string_view bytes) {
    return filtered(bytes, [](char32_t) { return true; });
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    // Leading: decode forwards.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const auto cp = decode(text, next);
        if (!cp || !is_white_space(*cp)) break;
        pos = next;
    }
    text.remove_prefix(pos);
    // Trailing: find the start of each last code point.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
        std::size_t next = start;
        const auto cp = decode(text, next);
        // Stops when that tail is not exactly one whole valid code point, for example a stray
        // continuation byte.
        if (!cp || next != text.size() || !is_white_space(*cp)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

namespace {

bool hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // C0, DEL and C1 controls
           (c >= 0x200B && c <= 0x200F) ||         // zero-width characters and directional marks
           (c >= 0x202A && c <= 0x202E) ||         // directional embeddings and overrides
           (c >= 0x2066 && c <= 0x2069);           // directional isolates
}

}  // namespace

std::string printable(std::string_view text) {
    return filtered(text, [](char32_t c) { return !hidden(c); });
}

}  // namespace quillory::utf8
