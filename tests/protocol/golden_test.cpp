// Our encoder, handshake and record layer against bytes computed once by an
// independent implementation (golden/make_golden.py).

#include <gtest/gtest.h>

#include "quillory/protocol/codec.hpp"
#include "quillory/protocol/handshake.hpp"
#include "quillory/protocol/record.hpp"
#include "test_util.hpp"

namespace quillory {
namespace {

using namespace protocol;
using test::hex;
using test::to_hex;

// Returns N bytes counting up from `from`, wrapping past 255 because each value is cast to a byte;
// seq<64>(64) gives 0x40 through 0x7f.
template <std::size_t N>
std::array<std::uint8_t, N> seq(int from) {
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(from + static_cast<int>(i));
    return a;
}

// One message per key of frames.json, each one reaching an edge of the encoder: strings with
// quotes, a newline, non-ASCII UTF-8 and a control byte, a session id of 4294967295, negative pen
// values, an empty pen batch, an empty Config, and a refused HelloAck that carries a reason.
std::map<std::string, Message> golden_messages() {
    HandshakeInit init{.mode = HandshakeMode::Pair, .phone_id = seq<16>(0), .pc_id = seq<16>(16), .nonce = seq<32>(32)};
    // Uncompressed point layout: prefix byte 4, then 64 counting bytes for x and y.
    init.public_key[0] = 4;
    std::copy_n(seq<64>(64).begin(), 64, init.public_key.begin() + 1);
    HandshakeReply reply{.status = HandshakeStatus::NotPairing, .pc_id = seq<16>(0), .nonce = seq<32>(16),
                         .proof = seq<32>(112)};
    reply.public_key[0] = 4;
    std::copy_n(seq<64>(48).begin(), 64, reply.public_key.begin() + 1);
    return {
        {"ping", Ping{7, 0x0102030405060708}},
        {"pong", Pong{7, 1000, 2000, 3000}},
        {"finish", HandshakeFinish{seq<32>(0)}},
        {"init", init},
        {"reply", reply},
        {"pen_batch", PenBatch{42, 123456789012, {{0, 0, 65535, 1024, -30, 45, 0b0011}, {4000, 32768, 100, 0, 0, -1, 0b1101}}}},
        {"pen_batch_empty", PenBatch{1, 2, {}}},
        {"record", Record{0xDEADBEEF, 5, [] {
             const auto payload = seq<20>(0);
             return std::vector<std::uint8_t>(payload.begin(), payload.end());
         }()}},
        {"hello", Hello{.protocol = 2, .device_name = "Ana's \"Tab\"\n", .model = "SM-X710",
                        .form_factor = FormFactor::Tablet, .area = {2560, 1600, 250.5f, 156.25f},
                        .caps = {true, true, false, true, false}}},
        {"hello_ack", HelloAck{.accepted = true, .pc_name = "B\xc3\xbcro/PC\x01", .os = "Windows", .udp_port = 47101,
                               .session_id = 4294967295u}},
        {"hello_ack_refused", HelloAck{.accepted = false, .reason = "unsupported protocol version"}},
        {"bye", Bye{"PC companion shutting down"}},
        {"config", Config{.pen = PenConfig{.rotation = -90, .crop = Crop{0.125f, 0, 1, 0.75f},
                                           .pressure_curve = PressureCurve{0.25f, 0.5f, 0.75f, 0.75f, 1},
                                           .smoothing = 0.5f, .fingers = "trackpad", .trackpad_speed = 1.5f},
                          .area = ActiveArea{1080, 2400, 68.5f, 152.5f}}},
        {"config_empty", Config{}},
        {"action", Action{"NEXT_APP", "down"}},
        {"scroll", Scroll{-1.5, 0.1}},
        {"zoom", Zoom{1.25}},
    };
}

// Checks both directions for each message: encoding must give the golden hex, and decoding the
// golden bytes must give back an equal message. The size check first makes sure no golden frame
// goes untested, because the loop only looks up the names that golden_messages lists.
TEST(Golden, FramesEncodeAndDecodeByteForByte) {
    const auto frames = test::golden("frames.json");
    const auto messages = golden_messages();
    ASSERT_EQ(frames.size(), messages.size());
    for (const auto& [name, message] : messages) {
        // at() throws when frames.json lacks the name, and the throw fails the test.
        const std::string want = frames.at(name).get<std::string>();
        auto encoded = codec::encode(message);
        ASSERT_TRUE(encoded) << name;
        EXPECT_EQ(to_hex(*encoded), want) << name;
        auto decoded = codec::decode(hex(want));
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(*decoded, message) << name;
    }
}

// Each parameter names one recorded transcript in handshake.json.
class GoldenHandshake : public ::testing::TestWithParam<std::string> {};

// Replays the PC side of a recorded handshake. The recorded PC scalar and nonce make respond
// deterministic, so the reply frame, transcript hash, shared secret, session keys and each sealed
// or opened record can be compared byte for byte.
TEST_P(GoldenHandshake, TranscriptKeysAndRecords) {
    const auto g = test::golden("handshake.json").at(GetParam());
    auto h = [&](const char* key) { return hex(g.at(key).get<std::string>()); };

    const auto init_frame = h("init");
    const auto init = std::get<HandshakeInit>(*codec::decode(init_frame));
    const auto mode = static_cast<HandshakeMode>(g.at("mode").get<int>());
    ASSERT_EQ(init.mode, mode);

    const auto secret = h("handshake_secret");
    // In pairing mode the handshake secret passes through pairing_auth_key; in connect mode it is
    // used as the auth key as it is.
    const Secret<32> auth = mode == HandshakeMode::Pair ? crypto::pairing_auth_key(secret) : Secret<32>::from(secret);
    EXPECT_EQ(to_hex(auth.span()), g.at("auth_key").get<std::string>());

    // A fixed scalar, not generate, keeps the PC's public key, and so the reply, equal to the
    // recorded one.
    auto pc_key = crypto::EphemeralKey::from_scalar(h("pc_scalar"));
    ASSERT_TRUE(pc_key);
    auto reply = handshake::respond(init_frame, init, test::array_of<16>(h("pc_id")), auth, *pc_key,
                                    test::array_of<32>(h("pc_nonce")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(reply->frame), g.at("reply").get<std::string>());
    EXPECT_EQ(to_hex(reply->state.transcript_hash), g.at("transcript_hash").get<std::string>());
    EXPECT_EQ(to_hex(reply->state.shared_secret.span()), g.at("shared_secret").get<std::string>());

    auto outcome = handshake::finish(reply->state, h("finish"));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(to_hex(outcome->session_keys.span()), g.at("session_keys").get<std::string>());
    EXPECT_EQ(outcome->has_pairing_key, mode == HandshakeMode::Pair);
    if (outcome->has_pairing_key) {
        EXPECT_EQ(to_hex(outcome->pairing_key.span()), g.at("pairing_key").get<std::string>());
    }

    // The ciphers come from the derived session keys, so a mismatch above also breaks every record
    // check below.
    auto ciphers = record::SessionCiphers::create(outcome->session_keys, outcome->phone_id, mode, std::nullopt);
    const auto session_id = g.at("session_id").get<SessionId>();
    // The HelloAck record is sealed with session id 0, while the later records carry the
    // transcript's session id.
    EXPECT_EQ(to_hex(*ciphers.sending.seal(0, record::Channel::Stream, h("hello_ack_plain"))),
              g.at("hello_ack_record").get<std::string>());
    auto ping = codec::encode(Ping{1, 5000000});
    EXPECT_EQ(to_hex(*ciphers.sending.seal(session_id, record::Channel::Stream, *ping)),
              g.at("ping_record").get<std::string>());

    // The receiver's stream counter is set to 1 to match where the recorded pen record sits on
    // that channel.
    ciphers.stream_receiving.set_counter(record::Channel::Stream, 1);
    auto stream = ciphers.stream_receiving.open(h("pen_stream_record"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(to_hex(stream->plaintext), g.at("pen_plain").get<std::string>());
    EXPECT_EQ(stream->session_id, session_id);

    // The datagram receiver takes a decoded Record, not raw frame bytes, and must give the same
    // pen plaintext as the stream path.
    auto datagram = std::get<Record>(*codec::decode(h("pen_datagram_record")));
    auto opened = ciphers.datagram_receiving.open(datagram);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(opened->plaintext), g.at("pen_plain").get<std::string>());
}

// Two pairing transcripts and one connect transcript.
INSTANTIATE_TEST_SUITE_P(Transcripts, GoldenHandshake, ::testing::Values("pair_code", "pair_qr", "connect"));

}  // namespace
}  // namespace quillory
