#pragma once
// The handshake's transcript, proofs and key derivation, PC side.
//
//   device: HandshakeInit  ->  PC: respond() -> HandshakeReply (+ HandshakeState)
//   device: HandshakeFinish -> PC: finish(state, frame) -> HandshakeOutcome

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/core/secret.hpp"
#include "quillory/protocol/crypto.hpp"
#include "quillory/protocol/message.hpp"

namespace quillory::handshake {

using crypto::Digest;
using protocol::HandshakeMode;
using protocol::WireError;

// Kept between the reply and the device's finish. Secrets are wiped by
// finish() whatever its result, and when the state is dropped.
struct HandshakeState {
    HandshakeMode mode = HandshakeMode::Connect;
    PhoneId phone_id{};
    Secret<32> auth_key;
    Digest transcript_hash{};
    Secret<32> shared_secret;
};

struct HandshakeOutcome {
    HandshakeMode mode = HandshakeMode::Connect;
    bool has_pairing_key = false;
    Secret<32> pairing_key;  // meaningful only when has_pairing_key
    PhoneId phone_id{};
    crypto::SessionKeys session_keys;
};

// SHA-256 of the whole HandshakeInit frame followed by the first 118 bytes of
// the HandshakeReply frame (everything but its proof).
Digest transcript_hash(std::span<const std::uint8_t> init_frame, std::span<const std::uint8_t> reply_frame);

// HMAC(auth key; PC-proof label, transcript hash).
protocol::Proof pc_proof(const Secret<32>& auth_key, const Digest& transcript_hash);
// HMAC(auth key; device-proof label, transcript hash).
protocol::Proof phone_proof(const Secret<32>& auth_key, const Digest& transcript_hash);

// The PC's answer to an accepted HandshakeInit.
struct Reply {
    std::vector<std::uint8_t> frame;  // the 150-byte HandshakeReply, proof included
    HandshakeState state;
};

// Builds the Ok reply and the state from the received HandshakeInit frame
// (`init_frame` exactly as received, `init` its decoded value), this PC's id,
// the authentication key, the PC's ephemeral key and nonce. Fails (and wipes
// nothing but its own copies) when the device's public key is not a valid point.
Result<Reply> respond(std::span<const std::uint8_t> init_frame, const protocol::HandshakeInit& init, const PcId& pc_id,
                      const Secret<32>& auth_key, const crypto::EphemeralKey& ephemeral,
                      const protocol::Nonce& pc_nonce);

// A refusal: status byte set, every other body byte zero (150 bytes).
std::vector<std::uint8_t> refusal(protocol::HandshakeStatus status);

// Checks the device's HandshakeFinish and derives the keys. Fails with the
// decoder's error, UnexpectedMessage (type 5) or AuthFailed. The state's
// auth key and shared secret are zero afterwards in every case.
std::expected<HandshakeOutcome, WireError> finish(HandshakeState& state, std::span<const std::uint8_t> frame);

}  // namespace quillory::handshake
