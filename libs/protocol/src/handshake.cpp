/*
 * Runs the responder side of the handshake. respond decodes the device's ephemeral public key,
 * computes the ECDH secret and builds a reply frame whose trailing 32-byte proof is an HMAC over
 * the transcript. It also returns a state to keep until the device's finish message. finish checks
 * the device's proof against that same transcript and derives session keys, plus a pairing key in
 * pair mode. The transcript covers the init frame and the reply up to the proof, so the proof can
 * be computed after encoding and then written into place.
 */
#include "quillory/protocol/handshake.hpp"

#include "quillory/protocol/codec.hpp"

namespace quillory::handshake {
namespace {

using protocol::WireErrorKind;

// The proof takes up the final 32 bytes of the fixed-size reply, so it starts at this offset.
constexpr std::size_t reply_proof_offset = protocol::handshake_reply_size - 32;

}  // namespace

Digest transcript_hash(std::span<const std::uint8_t> init_frame, std::span<const std::uint8_t> reply_frame) {
    // Hashes the init frame and the reply without its proof. A reply shorter than the offset is
    // hashed whole instead of being read past its end.
    const auto reply = reply_frame.first(std::min(reply_frame.size(), reply_proof_offset));
    return crypto::sha256({init_frame, reply});
}

protocol::Proof pc_proof(const Secret<32>& auth_key, const Digest& transcript_hash) {
    // Each side's proof uses its own label with the same key and transcript, so the PC's proof
    // cannot pass as the phone's.
    return crypto::hmac_sha256(auth_key.span(), {crypto::label(crypto::pc_proof_label), transcript_hash});
}

protocol::Proof phone_proof(const Secret<32>& auth_key, const Digest& transcript_hash) {
    return crypto::hmac_sha256(auth_key.span(), {crypto::label(crypto::phone_proof_label), transcript_hash});
}

Result<Reply> respond(std::span<const std::uint8_t> init_frame, const protocol::HandshakeInit& init, const PcId& pc_id,
                      const Secret<32>& auth_key, const crypto::EphemeralKey& ephemeral,
                      const protocol::Nonce& pc_nonce) {
    auto peer = crypto::decode_point(init.public_key);
    if (!peer) return fail(std::move(peer.error()).context("invalid device public key"));
    auto shared = ephemeral.shared_secret(*peer);
    if (!shared) return fail(std::move(shared.error()));

    protocol::HandshakeReply reply{.status = protocol::HandshakeStatus::Ok,
                                   .pc_id = pc_id,
                                   .nonce = pc_nonce,
                                   .public_key = ephemeral.public_key(),
                                   .proof = {}};
    // The reply is encoded with an empty proof. The transcript is then hashed over the frame
    // before the proof offset, and only after that is the PC proof copied into those trailing
    // bytes.
    auto frame = codec::encode(reply);  // fixed-size messages always encode
    Reply out;
    out.frame = std::move(*frame);
    out.state.mode = init.mode;
    out.state.phone_id = init.phone_id;
    out.state.auth_key = auth_key;
    out.state.transcript_hash = transcript_hash(init_frame, out.frame);
    out.state.shared_secret = std::move(*shared);
    const auto proof = pc_proof(auth_key, out.state.transcript_hash);
    std::copy(proof.begin(), proof.end(), out.frame.begin() + reply_proof_offset);
    return out;
}

std::vector<std::uint8_t> refusal(protocol::HandshakeStatus status) {
    // A refusal carries only the status; every other field keeps its default.
    return *codec::encode(protocol::HandshakeReply{.status = status});
}

std::expected<HandshakeOutcome, WireError> finish(HandshakeState& state, std::span<const std::uint8_t> frame) {
    // The destructor clears auth_key and shared_secret on every return, including decode and proof
    // failures, so any call to finish leaves no secrets in the state.
    struct Wipe {
        HandshakeState& s;
        ~Wipe() {
            s.auth_key.wipe();
            s.shared_secret.wipe();
        }
    } wipe{state};

    auto decoded = codec::decode(frame);
    if (!decoded) return std::unexpected(decoded.error());
    const auto* fin = std::get_if<protocol::HandshakeFinish>(&*decoded);
    // Any decoded message other than HandshakeFinish is rejected as unexpected.
    if (!fin) return std::unexpected(WireError{WireErrorKind::UnexpectedMessage, 5, {}});
    const auto expected = phone_proof(state.auth_key, state.transcript_hash);
    // Compared in constant time, so timing does not show how many leading bytes of the proof
    // matched.
    if (!crypto::equal_constant_time(fin->proof, expected))
        return std::unexpected(WireError{WireErrorKind::AuthFailed, {}, {}});

    HandshakeOutcome out;
    out.mode = state.mode;
    out.phone_id = state.phone_id;
    out.session_keys = crypto::derive_session_keys(state.auth_key, state.shared_secret, state.transcript_hash);
    // Only Pair mode yields a pairing key; in other modes has_pairing_key keeps its default.
    if (state.mode == protocol::HandshakeMode::Pair) {
        out.has_pairing_key = true;
        out.pairing_key = crypto::derive_pairing_key(state.auth_key, state.shared_secret, state.transcript_hash);
    }
    return out;
}

}  // namespace quillory::handshake
