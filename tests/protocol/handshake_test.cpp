/*
 * Drives the PC side of the handshake against a device side that the test builds from the same
 * crypto calls. A Fixture holds both ephemeral keys, a pairing auth key and the encoded
 * HandshakeInit. respond turns the init into a reply frame plus state, and finish consumes that
 * state with the device's HandshakeFinish to give session keys, and in pairing mode a pairing key.
 * The tests cover key agreement, the error for each bad finish, the zeroing of the state's secrets
 * after success or failure, the bytes the transcript hash covers, the refusal layout, and replay
 * under a seeded source.
 */
#include "quillory/protocol/handshake.hpp"

#include <gtest/gtest.h>

#include "quillory/core/random.hpp"
#include "quillory/protocol/codec.hpp"
#include "test_util.hpp"

namespace quillory {
namespace {

using namespace protocol;

// Confirms that finish wiped a secret: true only if all 32 bytes are zero.
bool all_zero(const Secret<32>& s) {
    for (std::size_t i = 0; i < 32; ++i)
        if (s[i] != 0) return false;
    return true;
}

// A PC-side handshake against a device written out here with the same
// primitives (the simulated device covers the independent side).
struct Fixture {
    // Members initialize in declaration order, so the device key takes the first random draw and
    // the PC key the second; under a seeded source this order fixes both keys.
    crypto::EphemeralKey device_key = crypto::EphemeralKey::generate();
    crypto::EphemeralKey pc_key = crypto::EphemeralKey::generate();
    // The device and the PC share this key, derived from a pairing code; changing f.auth after
    // reply() acts as a device that typed another code.
    Secret<32> auth = crypto::pairing_auth_key(test::bytes("7K3M9QXR2TVA"));
    HandshakeInit init;
    std::vector<std::uint8_t> init_frame;

    // Fills the init before encoding it; any later change to init needs init_frame encoded again,
    // as the invalid-point test does.
    explicit Fixture(HandshakeMode mode) {
        init.mode = mode;
        init.phone_id = PhoneId{9, 9, 9};
        init.public_key = device_key.public_key();
        init.nonce[0] = 1;
        init_frame = *codec::encode(init);
    }
    // Responds with the fixed PcId{1} and Nonce{2}, so only the keys vary between runs; on failure
    // the joined error text is printed.
    handshake::Reply reply() {
        auto r = handshake::respond(init_frame, init, PcId{1}, auth, pc_key, Nonce{2});
        EXPECT_TRUE(r) << (r ? "" : r.error().joined());
        return std::move(*r);
    }
    // Builds what the device would send: a HandshakeFinish whose proof is phone_proof, keyed by
    // the current auth, over the transcript of the init and reply frames.
    std::vector<std::uint8_t> finish_frame(const handshake::Reply& r) {
        auto th = handshake::transcript_hash(init_frame, r.frame);
        return *codec::encode(HandshakeFinish{handshake::phone_proof(auth, th)});
    }
};

TEST(Handshake, PairYieldsMatchingKeys) {
    Fixture f(HandshakeMode::Pair);
    auto r = f.reply();
    // A reply frame is 150 bytes, and its last 32 are the PC's proof.
    ASSERT_EQ(r.frame.size(), 150u);
    // The PC's proof verifies on the device side.
    auto th = handshake::transcript_hash(f.init_frame, r.frame);
    EXPECT_TRUE(std::equal(r.frame.end() - 32, r.frame.end(), handshake::pc_proof(f.auth, th).begin()));

    auto outcome = handshake::finish(r.state, f.finish_frame(r));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->has_pairing_key);
    EXPECT_EQ(outcome->phone_id, f.init.phone_id);
    // The device derives the same keys from its side of the agreement.
    auto reply = std::get<HandshakeReply>(*codec::decode(r.frame));
    auto shared = f.device_key.shared_secret(*crypto::decode_point(reply.public_key));
    ASSERT_TRUE(shared);
    // The device's own derivation, from its key and the PC's public point, must match what finish
    // returned.
    EXPECT_TRUE(outcome->session_keys == crypto::derive_session_keys(f.auth, *shared, th));
    EXPECT_TRUE(outcome->pairing_key == crypto::derive_pairing_key(f.auth, *shared, th));
    // finish leaves the state's auth key and shared secret zeroed once it has used them.
    EXPECT_TRUE(all_zero(r.state.auth_key));
    EXPECT_TRUE(all_zero(r.state.shared_secret));
}

TEST(Handshake, ConnectYieldsNoPairingKey) {
    Fixture f(HandshakeMode::Connect);
    auto r = f.reply();
    auto outcome = handshake::finish(r.state, f.finish_frame(r));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->has_pairing_key);
    EXPECT_EQ(outcome->mode, HandshakeMode::Connect);
}

TEST(Handshake, FinishFailures) {
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> mangle;
        WireError want;
    };
    // Each case mangles a valid finish frame and names the exact WireError that finish must
    // return.
    const std::vector<Case> cases = {
        {"proof's last byte", [](auto f) { f.back() ^= 1; return f; }, {WireErrorKind::AuthFailed, {}, {}}},
        {"a ping", [](auto) { return *codec::encode(Ping{}); }, {WireErrorKind::UnexpectedMessage, 5, {}}},
        {"truncated", [](auto f) { f.pop_back(); return f; }, {WireErrorKind::Truncated, 5, 32}},
        {"unknown type", [](auto f) { f[3] = 6; return f; }, {WireErrorKind::UnexpectedMessage, 5, {}}},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, because finish wipes the state it consumes.
        Fixture f(HandshakeMode::Pair);
        auto r = f.reply();
        auto outcome = handshake::finish(r.state, c.mangle(f.finish_frame(r)));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.want) << c.name;
        EXPECT_TRUE(all_zero(r.state.auth_key)) << c.name;
        EXPECT_TRUE(all_zero(r.state.shared_secret)) << c.name;
    }
}

TEST(Handshake, WrongCodeFailsTheProof) {
    Fixture f(HandshakeMode::Pair);
    auto r = f.reply();
    // The PC state still holds the first auth key, so the proof made with the other code fails.
    f.auth = crypto::pairing_auth_key(test::bytes("7K3M9QXR2TVB"));  // the device typed another code
    EXPECT_EQ(handshake::finish(r.state, f.finish_frame(r)).error().kind, WireErrorKind::AuthFailed);
}

// The hash must change for every init byte and for every reply byte below 118, and must stay the
// same for bytes 118 to 149. Since 150 - 32 = 118, the 32-byte proof at the end is left out, which
// it must be, as the proof is computed from this hash.
TEST(Handshake, TranscriptCoversEverythingButTheProof) {
    std::vector<std::uint8_t> init(134, 1), reply(150, 2);
    const auto base = handshake::transcript_hash(init, reply);
    for (std::size_t i = 0; i < init.size(); ++i) {
        auto changed = init;
        changed[i] ^= 0x40;
        EXPECT_NE(handshake::transcript_hash(changed, reply), base) << "init byte " << i;
    }
    for (std::size_t i = 0; i < reply.size(); ++i) {
        auto changed = reply;
        changed[i] ^= 0x40;
        if (i < 118) EXPECT_NE(handshake::transcript_hash(init, changed), base) << "reply byte " << i;
        else EXPECT_EQ(handshake::transcript_hash(init, changed), base) << "reply byte " << i;
    }
}

TEST(Handshake, InvalidDevicePointIsRefused) {
    Fixture f(HandshakeMode::Pair);
    // Flipping the low bit of y moves the device point off the curve; the frame is encoded again
    // so that it matches init.
    f.init.public_key[64] ^= 1;
    f.init_frame = *codec::encode(f.init);
    EXPECT_FALSE(handshake::respond(f.init_frame, f.init, PcId{}, f.auth, f.pc_key, Nonce{}));
}

TEST(Handshake, RefusalCarriesOnlyTheStatus) {
    // A refusal is the same 150 bytes as a full reply, but every byte after the 5 header bytes is
    // zero, so only the status is carried.
    auto frame = handshake::refusal(HandshakeStatus::NotPairing);
    ASSERT_EQ(frame.size(), 150u);
    EXPECT_EQ(std::vector(frame.begin(), frame.begin() + 5), (std::vector<std::uint8_t>{'Q', 'L', 2, 4, 2}));
    EXPECT_TRUE(std::all_of(frame.begin() + 5, frame.end(), [](auto b) { return b == 0; }));
}

TEST(Handshake, SeededRandomnessReplaysByteForByte) {
    auto run = [] {
        // The seeded source is set up before the Fixture is built, so both keys and the nonce come
        // from seed 42; two runs must give identical init and reply frames.
        random::ScopedSource source(random::seeded(42));
        Fixture f(HandshakeMode::Pair);
        Nonce nonce;
        random::fill(nonce);
        auto r = handshake::respond(f.init_frame, f.init, PcId{1}, f.auth, f.pc_key, nonce);
        return std::make_pair(f.init_frame, r->frame);
    };
    EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace quillory
