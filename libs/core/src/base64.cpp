/*
 * Base64 through OpenSSL's block functions, which know only the standard alphabet in padded groups
 * of four; the URL-safe alphabet and unpadded text are translated around each call. Decoding
 * checks length, characters, padding and the last character's unused bits itself, so each byte
 * string has one accepted spelling.
 */
#include "quillory/core/base64.hpp"

#include <openssl/evp.h>

namespace quillory::base64 {
namespace {

bool in_alphabet(char c, Alphabet alphabet) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return alphabet == Alphabet::Standard ? (c == '+' || c == '/') : (c == '-' || c == '_');
}

// Only called on characters already accepted, so anything else here is '/' or '_', value 63.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return (c == '+' || c == '-') ? 62 : 63;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
    // Room for 4 characters per started 3-byte group plus EVP_EncodeBlock's closing NUL, which the
    // resize to its returned count drops.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    if (alphabet == Alphabet::UrlSafe) {
        for (auto& c : out) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
    }
    if (padding == Padding::Without) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet, Padding padding) {
    std::size_t pad = 0;
    if (padding == Padding::With) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    }
    const std::string_view body = text.substr(0, text.size() - pad);
    // Unpadded, one leftover character holds six bits, not a whole byte.
    if (body.size() % 4 == 1) return std::nullopt;
    for (char c : body) {
        if (!in_alphabet(c, alphabet)) return std::nullopt;
    }
    // The last character's unused low bits must be zero (canonical form).
    const std::size_t tail = body.size() % 4;
    if (tail != 0) {
        const int last = sextet(body.back());
        // E.g. "QQ" is 'A' (0x41) with four zero bits left over; "QR" leaves a 1 there and is
        // refused.
        if ((tail == 2 && (last & 0x0F) != 0) || (tail == 3 && (last & 0x03) != 0)) return std::nullopt;
    }
    if (padding == Padding::With && pad != (4 - tail) % 4) return std::nullopt;

    // OpenSSL decodes the standard alphabet in padded groups.
    std::string standard(body);
    for (auto& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    standard.append((4 - tail) % 4, '=');
    std::vector<std::uint8_t> out(standard.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (n < 0) return std::nullopt;
    // Drops the zero bytes the added '=' decoded to: 6 characters give 6*3/4 = 4 bytes.
    out.resize(body.size() * 3 / 4);
    return out;
}

}  // namespace quillory::base64
