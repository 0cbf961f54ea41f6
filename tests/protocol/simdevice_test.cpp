// The simulated device (its own OpenSSL calls) against the PC-side handshake
// and record functions.

#include "quillory/simdevice/device.hpp"

#include <gtest/gtest.h>

#include "quillory/protocol/codec.hpp"
#include "quillory/protocol/handshake.hpp"
#include "quillory/protocol/pairing.hpp"
#include "quillory/protocol/record.hpp"
#include "test_util.hpp"

namespace quillory {
namespace {

using namespace protocol;
using simdevice::Device;

// The PC id the hand-driven PC answers with; the device learns it from that reply.
const PcId pc_id{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The PC's side of one connection, driven by hand.
struct Pc {
    // Auth key handed to respond: derived from the code or window secret when pairing, or the
    // stored pairing key when connecting.
    Secret<32> auth;
    // Set by on_init and dereferenced by on_finish, so on_finish must follow on_init.
    std::optional<handshake::HandshakeState> state;
    // Set only after a successful finish; open and seal dereference it.
    std::optional<record::SessionCiphers> ciphers;
    // Filled only when the finish outcome carries a pairing key, which a connect handshake does
    // not.
    std::optional<Secret<32>> pairing_key;

    std::vector<std::uint8_t> on_init(const std::vector<std::uint8_t>& frame) {
        auto init = std::get<HandshakeInit>(*codec::decode(frame));
        // Answers the device's init with this side's PC id and auth key, a fresh ephemeral key and
        // a fixed nonce; the returned state is kept for finish.
        auto reply = handshake::respond(frame, init, pc_id, auth, crypto::EphemeralKey::generate(), Nonce{7});
        EXPECT_TRUE(reply);
        state = std::move(reply->state);
        return reply->frame;
    }
    std::expected<void, WireError> on_finish(const std::vector<std::uint8_t>& frame) {
        // Checks the device's finish frame against the stored state; a failure is returned as is
        // and no ciphers are built.
        auto outcome = handshake::finish(*state, frame);
        if (!outcome) return std::unexpected(outcome.error());
        if (outcome->has_pairing_key) pairing_key = outcome->pairing_key;
        ciphers = record::SessionCiphers::create(outcome->session_keys, outcome->phone_id, outcome->mode, pairing_key);
        return {};
    }
    Message open(const std::vector<std::uint8_t>& frame) {
        // Uses the stream receiving cipher, so frames must be opened in the order the device
        // sealed them.
        auto opened = ciphers->stream_receiving.open(frame);
        EXPECT_TRUE(opened);
        return *codec::decode(opened->plaintext);
    }
    std::vector<std::uint8_t> seal(const Message& m, SessionId id) {
        // Seals on the stream channel under the given session id; the first message goes out with
        // id 0, before one is assigned.
        return *ciphers->sending.seal(id, record::Channel::Stream, *codec::encode(m));
    }
};

// Runs the three handshake messages; true when both sides hold keys.
bool handshake_ok(Device& device, Pc& pc, const std::vector<std::uint8_t>& init) {
    auto reply = pc.on_init(init);
    auto r = device.on_frame(reply);
    // The device must answer the PC's reply with exactly one frame, its finish.
    if (!r || r->send.size() != 1) return false;
    return pc.on_finish(r->send[0]).has_value();
}

TEST(SimDevice, PairsWithTypedCodeAndCarriesEveryMessage) {
    Device device({.seed = 1});
    // The PC keys its side from the undashed code while the device gets the dashed form, so the
    // handshake only succeeds if the device drops the dashes.
    Pc pc{.auth = crypto::pairing_auth_key(test::bytes("7K3M9QXR2TVA"))};
    auto init = device.pair_with_code("7K3M-9QXR-2TVA");
    // The code alone names no PC, so the init carries a value-initialised PcId.
    EXPECT_EQ(std::get<HandshakeInit>(*codec::decode(init)).pc_id, PcId{});
    ASSERT_TRUE(handshake_ok(device, pc, init));
    // Both sides must end up holding the same pairing key.
    ASSERT_TRUE(device.pairing_key() && pc.pairing_key);
    const auto device_key = *device.pairing_key();
    EXPECT_TRUE(std::equal(device_key.begin(), device_key.end(), pc.pairing_key->span().begin()));
    // The device took the PC id from the PC's reply.
    EXPECT_EQ(device.pc_id(), pc_id);

    // Hello first, then the PC's HelloAck gives the session id.
    EXPECT_EQ(pc.open(device.seal(device.hello())), Message(device.hello()));
    // HelloAck is sealed under session id 0; the 99 inside it is what the device adopts.
    auto ack = device.on_frame(pc.seal(HelloAck{.accepted = true, .pc_name = "PC", .session_id = 99}, 0));
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::get<HelloAck>(*ack->message).session_id, 99u);
    EXPECT_EQ(device.session_id(), 99u);

    const std::vector<Message> messages = {
        Config{.pen = PenConfig{.rotation = 90, .crop = Crop{0.1f, 0.2f, 0.9f, 0.8f}, .smoothing = 0.3f,
                                .fingers = "trackpad"},
               .area = ActiveArea{1, 2, 3.5f, 4.25f}},
        Action{"TASK_VIEW", "tap"}, Scroll{1.5, -2.25}, Zoom{1.1}, Ping{3, 4}, Pong{1, 2, 3, 4},
        Device::pen_batch(1, 1000, std::vector<PenSample>(96, PenSample{1, 2, 3, 4, -5, 6, 3})), Bye{"bye"}};
    // Each message must come back through seal, open and decode equal to what was sent, including
    // a 96-sample pen batch.
    for (const auto& m : messages) EXPECT_EQ(pc.open(device.seal(m)), m);

    // The PC's Ping arrives decoded.
    auto ping = device.on_frame(pc.seal(Ping{8, 9}, 99));
    ASSERT_TRUE(ping);
    EXPECT_EQ(std::get<Ping>(*ping->message), (Ping{8, 9}));

    // Datagrams open with the datagram cipher, carrying the session id.
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Datagrams use the datagram channel and are opened by the PC's datagram cipher from a
        // decoded Record rather than raw bytes.
        auto dg = device.seal_datagram(Device::pen_batch(i, 5, {PenSample{}}));
        auto record = std::get<Record>(*codec::decode(dg));
        auto opened = pc.ciphers->datagram_receiving.open(record);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->session_id, 99u);
        // The batch's seq field comes back as the loop index.
        EXPECT_EQ(std::get<PenBatch>(*codec::decode(opened->plaintext)).seq, i);
    }
}

TEST(SimDevice, PairsFromTheUriAndConnectsWithTheStoredKey) {
    Secret<32> window_secret;
    for (int i = 0; i < 32; ++i) window_secret[i] = static_cast<std::uint8_t>(i * 3);
    // Packs the window secret, PC id, port, one host and a name into a URI for the device to read.
    auto uri = pairing::PairingPayload::create(window_secret, pc_id, 47100, {"127.0.0.1"}, "PC").uri();

    Device device;
    // For URI pairing the PC's auth key comes from the window secret, not from a typed code.
    Pc pairing_pc{.auth = crypto::pairing_auth_key(window_secret.span())};
    auto init = device.pair_with_uri(uri.view());
    ASSERT_TRUE(init);
    EXPECT_EQ(std::get<HandshakeInit>(*codec::decode(*init)).pc_id, pc_id);
    ASSERT_TRUE(handshake_ok(device, pairing_pc, *init));
    const auto key = *device.pairing_key();

    // Connecting uses the pairing key from the first handshake as the auth key.
    Pc connect_pc{.auth = *pairing_pc.pairing_key};
    auto connect = device.connect(pc_id, key);
    EXPECT_EQ(std::get<HandshakeInit>(*codec::decode(connect)).mode, HandshakeMode::Connect);
    ASSERT_TRUE(handshake_ok(device, connect_pc, connect));
    // A connect handshake yields no new pairing key.
    EXPECT_FALSE(connect_pc.pairing_key);
    EXPECT_EQ(connect_pc.open(device.seal(device.hello())), Message(device.hello()));
}

TEST(SimDevice, WrongCodeIsCaughtOnBothSides) {
    Pc pc{.auth = crypto::pairing_auth_key(test::bytes("7K3M9QXR2TVA"))};
    Device careful;
    auto reply = pc.on_init(careful.pair_with_code("7K3M9QXR2TVB"));
    // The careful device checks the PC's proof in the reply, refuses it and moves to Failed.
    EXPECT_FALSE(careful.on_frame(reply));
    EXPECT_EQ(careful.state(), Device::State::Failed);

    // With ignore_pc_proof the device carries on and sends its finish, so the mismatch must be
    // caught by the PC instead.
    Device reckless({.ignore_pc_proof = true});
    reply = pc.on_init(reckless.pair_with_code("7K3M9QXR2TVB"));
    auto r = reckless.on_frame(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(pc.on_finish(r->send.at(0)).error().kind, WireErrorKind::AuthFailed);
}

TEST(SimDevice, RefusalAndReplayRules) {
    Device device;
    device.connect(pc_id, Secret<32>().span());
    // A refusal frame arriving in place of a reply is reported through the refused field with its
    // status.
    auto refused = device.on_frame(handshake::refusal(HandshakeStatus::UnknownPhone));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->refused, HandshakeStatus::UnknownPhone);

    Device d2;
    Pc pc{.auth = crypto::pairing_auth_key(test::bytes("AAAAAAAAAAAA"))};
    ASSERT_TRUE(handshake_ok(d2, pc, d2.pair_with_code("AAAAAAAAAAAA")));
    auto first = pc.seal(Ping{1, 1}, 0);
    // The first copy opens and advances the device's stream counter.
    ASSERT_TRUE(d2.on_frame(first));
    EXPECT_FALSE(d2.on_frame(first));  // a replayed record
}

TEST(SimDevice, SeededDevicesReplay) {
    Device a({.seed = 5}), b({.seed = 5}), c({.seed = 6});
    // Equal seeds give byte-identical init frames, so a seeded run can be replayed.
    EXPECT_EQ(a.pair_with_code("0123456789AB"), b.pair_with_code("0123456789AB"));
    // This is a's second init, yet it still differs from c's, which shares neither the seed nor
    // the history.
    EXPECT_NE(a.pair_with_code("0123456789AB"), c.pair_with_code("0123456789AB"));
}

TEST(SimDevice, StreamFraming) {
    simdevice::StreamSplitter splitter;
    // stream_frame prefixes a two-byte little-endian length: 300 gives 0x2C then 0x01.
    auto one = simdevice::stream_frame(std::vector<std::uint8_t>(300, 1));
    auto two = simdevice::stream_frame(std::vector<std::uint8_t>{2, 2});
    EXPECT_EQ(one[0], 300 & 0xFF);
    EXPECT_EQ(one[1], 300 >> 8);
    std::vector<std::uint8_t> stream(one);
    stream.insert(stream.end(), two.begin(), two.end());
    splitter.feed(std::span(stream).first(100));
    // With only 100 bytes of the first 302-byte framed message buffered, no frame is ready.
    EXPECT_FALSE(splitter.next());
    splitter.feed(std::span(stream).subspan(100));
    // The rest arrives in one feed, and both frames come out in order, then none.
    EXPECT_EQ(splitter.next()->size(), 300u);
    EXPECT_EQ(*splitter.next(), (std::vector<std::uint8_t>{2, 2}));
    EXPECT_FALSE(splitter.next());
}

}  // namespace
}  // namespace quillory
