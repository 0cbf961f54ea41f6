#include "quillory/protocol/pairing.hpp"

#include <fmt/format.h>

#include "quillory/core/base64.hpp"
#include "quillory/core/random.hpp"

namespace quillory::pairing {

SecretBytes generate_code() {
    SecretBytes code(code_length);
    random::fill(code.span());
    for (auto& b : code.span()) b = static_cast<std::uint8_t>(code_alphabet[b & 31]);
    return code;
}

std::string format_code(std::string_view code) {
    return fmt::format("{}-{}-{}", code.substr(0, 4), code.substr(4, 4), code.substr(8, 4));
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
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

std::string PairingPayload::uri() const {
    std::string out = fmt::format("quillory://pair?v=2&pc={}&s={}&p={}", base64::encode_url(pc_id),
                                  base64::encode_url(secret.span()), port);
    for (const auto& address : addresses) out += "&h=" + percent_encode(address);
    if (!name.empty()) out += "&n=" + percent_encode(name);
    return out;
}

}  // namespace quillory::pairing
