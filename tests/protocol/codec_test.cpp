/*
 * Checks the binary frame codec: malformed bytes decode to a typed WireError, unknown type bytes
 * decode without error, variable parts get the right sizes, every message variant round-trips, and
 * encoded lengths are fixed. Every frame starts with 'Q', 'L', version 2 and a type byte. The
 * helpers build that header and pad it, so each case states only a type and a total length.
 */
#include "quillory/protocol/codec.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quillory {
namespace {

using namespace protocol;
using K = WireErrorKind;

// Pads the header with fill up to total bytes. A total under 4 still gives the full header, so
// frame(64, 4) is header only.
std::vector<std::uint8_t> frame(std::uint8_t type, std::size_t total, std::uint8_t fill = 0) {
    std::vector<std::uint8_t> f{'Q', 'L', 2, type};
    f.resize(std::max<std::size_t>(total, 4), fill);
    return f;
}

// Builds a type-16 frame: twelve fixed bytes after the header, then the count as a little-endian
// 16-bit value at offsets 16 and 17. The samples start at offset 18, 12 bytes each, and only
// sample_bytes zero bytes are added, so a count and its sample bytes can disagree on purpose.
std::vector<std::uint8_t> pen_frame(std::uint16_t count, std::size_t sample_bytes) {
    std::vector<std::uint8_t> f{'Q', 'L', 2, 16, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    f.push_back(static_cast<std::uint8_t>(count));
    f.push_back(static_cast<std::uint8_t>(count >> 8));
    f.resize(f.size() + sample_bytes, 0);
    return f;
}

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Compared whole, so a case also fixes the detail numbers reported with the kind, or their
    // absence.
    WireError want;
};

TEST(CodecDecode, ErrorTable) {
    // Lengths bracket each fixed size. An init frame is 134 bytes, so 133 is Truncated and 135
    // TrailingBytes. A reply is 150 and a finish 36. A pen batch with count 2 needs 24 sample
    // bytes, so 23 is short and 25 long. A count of 97 is rejected before any sample is read.
    const std::vector<DecodeCase> cases = {
        {"three bytes", {'Q', 'L', 2}, {K::FrameTooShort, {}, 3}},
        {"empty", {}, {K::FrameTooShort, {}, 0}},
        {"bad magic", {'Q', 'X', 2, 64}, {K::BadMagic, {}, 4}},
        {"version 1", {'Q', 'L', 1, 200, 9}, {K::BadVersion, 1, 5}},
        {"ping header only", frame(64, 4), {K::Truncated, 64, 4}},
        {"ping without time", frame(64, 9), {K::Truncated, 64, 8}},
        {"ping extra byte", frame(64, 17), {K::TrailingBytes, 64, {}}},
        {"pong short", frame(65, 31), {K::Truncated, 65, 8}},
        {"init mode 2, 5 bytes", {'Q', 'L', 2, 3, 2}, {K::BadEnum, 3, {}}},
        {"init header only", frame(3, 4), {K::Truncated, 3, 1}},
        {"init 20 bytes", frame(3, 20), {K::Truncated, 3, 16}},
        {"init 36 bytes", frame(3, 36), {K::Truncated, 3, 16}},
        {"init 68 bytes", frame(3, 68), {K::Truncated, 3, 32}},
        {"init 133 bytes", frame(3, 133), {K::Truncated, 3, 65}},
        {"init 135 bytes", frame(3, 135), {K::TrailingBytes, 3, {}}},
        {"reply status 4", {'Q', 'L', 2, 4, 4}, {K::BadEnum, 4, {}}},
        {"reply 52 bytes", frame(4, 52), {K::Truncated, 4, 32}},
        {"reply 117 bytes", frame(4, 117), {K::Truncated, 4, 65}},
        {"reply 149 bytes", frame(4, 149), {K::Truncated, 4, 32}},
        {"reply 151 bytes", frame(4, 151), {K::TrailingBytes, 4, {}}},
        {"finish 35 bytes", frame(5, 35), {K::Truncated, 5, 32}},
        {"finish 37 bytes", frame(5, 37), {K::TrailingBytes, 5, {}}},
        {"record 7 bytes", frame(80, 7), {K::Truncated, 80, 4}},
        {"record 15 bytes", frame(80, 15), {K::Truncated, 80, 8}},
        {"record 31 bytes", frame(80, 31), {K::Truncated, 80, {}}},
        {"pen batch no count", frame(16, 17), {K::Truncated, 16, 2}},
        {"pen batch count 97", pen_frame(97, 0), {K::TooManySamples, {}, 97}},
        {"pen batch 2 short", pen_frame(2, 23), {K::Truncated, 16, {}}},
        {"pen batch 2 long", pen_frame(2, 25), {K::TrailingBytes, 16, {}}},
        {"json not an object", {'Q', 'L', 2, 127, '[', ']'}, {K::BadJson, 127, {}}},
        {"json empty body", {'Q', 'L', 2, 34}, {K::BadJson, 34, {}}},
    };
    for (const auto& c : cases) {
        auto r = codec::decode(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
}

TEST(CodecDecode, UnknownTypesAreNotErrors) {
    // Unknown type bytes decode to Unknown with that type both header-only and with 36 filler
    // bytes, so the body of an unknown type is not checked.
    for (std::uint8_t type : {0, 6, 15, 81, 126, 128, 200, 255}) {
        for (std::size_t len : {4u, 40u}) {
            auto r = codec::decode(frame(type, len, 0xEE));
            ASSERT_TRUE(r.has_value()) << int(type);
            EXPECT_EQ(std::get<Unknown>(*r).type, type);
        }
    }
}

// A 32-byte record frame yields 16 sealed bytes, and a 65000-byte frame yields 64984. The sealed
// part is whatever follows 16 bytes of frame.
TEST(CodecDecode, RecordSizes) {
    auto r = codec::decode(frame(80, 32, 7));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<Record>(*r).sealed.size(), 16u);

    auto big = codec::decode(frame(80, 65000, 7));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(std::get<Record>(*big).sealed.size(), 64984u);
}

// 0 and 96 are the accepted boundary counts, and 96 samples take 96 * 12 bytes.
TEST(CodecDecode, PenBatchCounts) {
    auto empty = codec::decode(pen_frame(0, 0));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(std::get<PenBatch>(*empty).samples.empty());

    auto full = codec::decode(pen_frame(96, 96 * 12));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(std::get<PenBatch>(*full).samples.size(), 96u);
}

// Within the first sample, byte 0 is dt, byte 10 flags and byte 11 reserved. Decoding keeps every
// flag bit, the unused high ones included, and ignores the reserved byte. Re-encoding writes it as
// 0 and otherwise reproduces the frame byte for byte.
TEST(CodecDecode, ReservedByteIgnoredAndWrittenAsZero) {
    auto f = pen_frame(1, 12);
    f[18] = 5;     // dt
    f[18 + 10] = 0xF3;  // flags with the unused high bits set
    f[18 + 11] = 255;  // reserved
    auto r = codec::decode(f);
    ASSERT_TRUE(r.has_value());
    const auto& s = std::get<PenBatch>(*r).samples.at(0);
    EXPECT_EQ(s.dt, 5);
    EXPECT_EQ(s.flags, 0xF3);
    auto again = codec::encode(*r);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)[18 + 11], 0);
    f[18 + 11] = 0;
    EXPECT_EQ(*again, f);
}

// Encoding refuses more than 96 samples and any Unknown message. text() prints the kind with its
// number in parentheses.
TEST(CodecEncode, Failures) {
    PenBatch batch;
    batch.samples.resize(97);
    auto r = codec::encode(batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (codec::EncodeError{codec::EncodeError::Kind::TooManySamples, 97}));
    EXPECT_EQ(r.error().text(), "TooManySamples(97)");

    auto u = codec::encode(Unknown{6});
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().text(), "UnknownType(6)");
}

// Uses a full 96-sample batch with extreme field values, strings with quotes, non-ASCII text and a
// line feed, tiny and non-terminating doubles, and the largest counter. Each message's type byte
// must sit at index 3, and decoding must give back an equal message.
TEST(CodecRoundTrip, EveryVariant) {
    PenBatch batch{.seq = 3, .time = 99, .samples = {}};
    for (int i = 0; i < 96; ++i)
        batch.samples.push_back(PenSample{static_cast<std::uint16_t>(i), 65535, 1, 4000, -90, 90, 0x0F});
    HandshakeInit init{.mode = HandshakeMode::Pair};
    init.public_key[0] = 4;
    init.nonce[31] = 9;
    HandshakeReply reply{.status = HandshakeStatus::WrongPc};
    reply.proof[0] = 1;
    Config config{.pen = PenConfig{.rotation = -90, .crop = Crop{0.1f, 0, 1, 0.9f}, .pressure_curve = PressureCurve{},
                                   .smoothing = 0.3f, .fingers = "draw", .trackpad_speed = 2.5f},
                  .area = ActiveArea{1080, 2400, 68.5f, 152.2f}};
    const std::vector<Message> messages = {
        Hello{.device_name = "Pad \"é\"", .model = "X", .form_factor = FormFactor::Phone,
              .area = {1, 2, 3.25f, 4.5f}, .caps = {true, false, true, false, true}},
        HelloAck{.accepted = true, .reason = "because\n", .pc_name = "PC", .os = "Windows", .udp_port = 47101,
                 .session_id = 77},
        init, reply, HandshakeFinish{},
        batch, Action{.id = "TASK_VIEW", .state = "up"}, Scroll{.dx = 0.1, .dy = -1e-7}, Zoom{.factor = 1.0 / 3},
        config, Config{}, Ping{1, 2}, Pong{1, 2, 3, 4},
        Record{.session_id = 5, .counter = ~0ull, .sealed = std::vector<std::uint8_t>(16, 1)}, Bye{"x"}};
    for (const auto& m : messages) {
        auto bytes = codec::encode(m);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ((*bytes)[3], type_byte(m));
        auto back = codec::decode(*bytes);
        ASSERT_TRUE(back.has_value()) << "type " << int(type_byte(m));
        EXPECT_EQ(*back, m) << "type " << int(type_byte(m));
    }
}

// 18 + 36 is the 18-byte batch header plus 12 bytes for each of the 3 samples.
TEST(CodecEncode, FixedSizes) {
    EXPECT_EQ(codec::encode(HandshakeInit{})->size(), 134u);
    EXPECT_EQ(codec::encode(HandshakeReply{})->size(), 150u);
    EXPECT_EQ(codec::encode(HandshakeFinish{})->size(), 36u);
    EXPECT_EQ(codec::encode(Ping{})->size(), 16u);
    EXPECT_EQ(codec::encode(Pong{})->size(), 32u);
    EXPECT_EQ(codec::encode(PenBatch{.samples = std::vector<PenSample>(3)})->size(), 18u + 36u);
}

}  // namespace
}  // namespace quillory
