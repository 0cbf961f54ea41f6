#pragma once
// The pairing code typed on the device and the pairing URI shown as a QR code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillory/core/secret.hpp"
#include "quillory/protocol/message.hpp"

namespace quillory::pairing {

// Crockford's Base32 symbols: no I, L, O, U.
inline constexpr std::string_view code_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t code_length = 12;

// 12 characters, each the alphabet's symbol at (random byte & 31). The text is
// a secret: wiped when dropped.
SecretBytes generate_code();

// "ABCD-EFGH-JKMN" from the first 12 characters of `code`; a secret like the code.
SecretString format_code(std::string_view code);

// Bytes of A-Z, a-z, 0-9 and "*-._" unchanged, every other byte "%XX".
std::string percent_encode(std::string_view text);

// What the pairing URI carries.
struct PairingPayload {
    Secret<32> secret;  // a copy of the window's secret
    std::vector<std::string> addresses;
    std::string name;
    PcId pc_id{};
    std::uint16_t port = 0;

    // From the open window's secret. (The window type lives with the engine;
    // it passes its secret here.)
    static PairingPayload create(const Secret<32>& window_secret, const PcId& pc_id, std::uint16_t port,
                                 std::vector<std::string> addresses, std::string name);

    // "quillory://pair?v=2&pc=…&s=…&p=…[&h=…]*[&n=…]"; it carries the secret.
    SecretString uri() const;
};

}  // namespace quillory::pairing
