#include "quillory/protocol/pairing.hpp"

#include <fmt/format.h>

#include "quillory/core/base64.hpp"
#include "quillory/core/random.hpp"

namespace quillory::pairing {

SecretBytes generate_code() {
    SecretBytes code(code_length);
    random::fill(code.span());
    // Only the low five bits of each random byte are kept, so the alphabet index is always 0 to
    // 31. For example, byte 0xE7 gives index 7.
    for (auto& b : code.span()) b = static_cast<std::uint8_t>(code_alphabet[b & 31]);
    return code;
}

// Splits the code into groups of four, so "ABCDEFGHJKLM" becomes "ABCD-EFGH-JKLM".
// string_view::substr throws std::out_of_range when the code is shorter than the start offset 4 or
// 8.
SecretString format_code(std::string_view code) {
    SecretString out;
    // Reserves room for the two dashes on top of the code.
    out.reserve(code_length + 2);
    out.append(code.substr(0, 4));
    out.append("-");
    out.append(code.substr(4, 4));
    out.append("-");
    out.append(code.substr(8, 4));
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The cast makes bytes of 0x80 and above format as two hex digits; for example, UTF-8 "é"
        // becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        // Only letters, digits and `*-._` pass through, so '~', a space (%20), '&' and '=' are all
        // escaped and cannot split the query.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                           c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

PairingPayload PairingPayload::create(const Secret<32>& window_secret, const PcId& pc_id, std::uint16_t port,
                                      std::vector<std::string> addresses, std::string name) {
    PairingPayload p;
    p.secret = window_secret;
    p.addresses = std::move(addresses);
    p.name = std::move(name);
    p.pc_id = pc_id;
    p.port = port;
    return p;
}

SecretString PairingPayload::uri() const {
    SecretString out;
    // The order of the fields is fixed: v, pc, s, p, then one h per address in the given order,
    // then n.
    out.append("quillory://pair?v=2&pc=");
    out.append(base64::encode_url(pc_id));
    out.append("&s=");
    out.append(SecretString::adopt(base64::encode_url(secret.span())).view());
    out.append(fmt::format("&p={}", port));
    for (const auto& address : addresses) {
        out.append("&h=");
        out.append(percent_encode(address));
    }
    // An empty name leaves out the n field entirely.
    if (!name.empty()) {
        out.append("&n=");
        out.append(percent_encode(name));
    }
    return out;
}

}  // namespace quillory::pairing
