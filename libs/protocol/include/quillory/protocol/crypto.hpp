#pragma once
// The handshake's primitives: SHA-256, HMAC-SHA-256, HKDF-SHA-256 and P-256
// key agreement, all through OpenSSL, plus the fixed labels that separate the
// uses of the keys (the device uses the same ones).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "quillory/core/error.hpp"
#include "quillory/core/secret.hpp"
#include "quillory/protocol/message.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace quillory::crypto {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;
// 64 bytes: 0..31 device-to-PC key, 32..63 PC-to-device key.
using SessionKeys = Secret<64>;

inline constexpr std::string_view pairing_salt = "quillory-pair-v2";                // 16
inline constexpr std::string_view auth_label = "auth";                              // 4
inline constexpr std::string_view pc_proof_label = "quillory-pc-v2";                // 14
inline constexpr std::string_view phone_proof_label = "quillory-phone-v2";          // 17
inline constexpr std::string_view session_key_label = "quillory-session-v2";        // 19
inline constexpr std::string_view pairing_key_label = "quillory-pairing-key-v2";    // 23

// The bytes of a label, for use as a part.
inline Bytes label(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Digest of the parts concatenated. Cannot fail.
Digest sha256(std::initializer_list<Bytes> parts);
inline Digest sha256(Bytes data) { return sha256({data}); }

Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// Extract with `salt`, expand with the concatenated info parts. A length above
// 8160 bytes is a programming error and stops the program.
SecretBytes hkdf_sha256(Bytes salt, Bytes ikm, std::initializer_list<Bytes> info, std::size_t length);

// A validated P-256 point.
class Point {
public:
    EVP_PKEY* pkey() const { return pkey_.get(); }

private:
    friend Result<Point> decode_point(Bytes encoded);
    struct Free {
        void operator()(EVP_PKEY* p) const;
    };
    std::shared_ptr<EVP_PKEY> pkey_;
};

// Only the 65-byte uncompressed form (first byte 4) of a point on the curve;
// compressed and hybrid forms, coordinates not below the field prime and
// points off the curve are errors.
Result<Point> decode_point(Bytes encoded);

// A P-256 secret scalar for one handshake, wiped when dropped.
class EphemeralKey {
public:
    // 32 bytes from random::fill as a big-endian number, drawn again while it
    // is 0 or not below the curve order.
    static EphemeralKey generate();
    // From a given scalar (tests); fails when it is 0 or not below the order.
    static Result<EphemeralKey> from_scalar(Bytes scalar);

    // 4, X, Y (big-endian, 32 bytes each).
    protocol::PublicKey public_key() const;
    // X of scalar × point, 32 big-endian bytes.
    Result<Secret<32>> shared_secret(const Point& peer) const;

    const Secret<32>& scalar() const { return scalar_; }

private:
    Secret<32> scalar_;
};

// The pairing authentication key from the window's handshake secret (the 32
// random bytes of the QR code, or the 12 characters of the typed code).
Secret<32> pairing_auth_key(Bytes handshake_secret);

// HKDF(salt = auth key, ikm = shared secret, info = session-key label ‖ transcript hash, 64).
SessionKeys derive_session_keys(const Secret<32>& auth_key, const Secret<32>& shared_secret,
                                const Digest& transcript_hash);

// HKDF(salt = auth key, ikm = shared secret, info = pairing-key label ‖ transcript hash, 32).
Secret<32> derive_pairing_key(const Secret<32>& auth_key, const Secret<32>& shared_secret,
                              const Digest& transcript_hash);

// All bytes compared, no early exit.
bool equal_constant_time(Bytes a, Bytes b);

}  // namespace quillory::crypto
