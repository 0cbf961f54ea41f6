/*
 * Exercises the record layer: RecordCipher seals frames with a per-channel counter and opens
 * stream records only in exact counter order, DatagramCipher opens datagram records whose counters
 * strictly rise, and SessionCiphers splits a 64-byte session key between the two directions.
 * Sealed frames are decoded with the codec into Record values so header fields can be read without
 * the key. Every failed open is expected to leave the receiving counter unchanged.
 */
#include "quillory/protocol/record.hpp"

#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "quillory/protocol/codec.hpp"
#include "test_util.hpp"

namespace quillory {
namespace {

using namespace protocol;
using record::Channel;
using record::DatagramCipher;
using record::RecordCipher;

// A fixed 32-byte key shared by every sender and receiver in these tests.
const std::array<std::uint8_t, 32> key_a = [] {
    std::array<std::uint8_t, 32> k{};
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}();

// Encodes a Ping whose first field is seq, giving distinct plaintexts per call.
std::vector<std::uint8_t> ping_frame(std::uint32_t seq) { return *codec::encode(Ping{seq, 1000}); }

// Decodes a sealed frame back to its Record alternative; std::get throws if the frame decodes to
// another message type.
Record as_record(const std::vector<std::uint8_t>& frame) { return std::get<Record>(*codec::decode(frame)); }

TEST(RecordSeal, LayoutAndCounters) {
    RecordCipher sender(key_a);
    auto empty = sender.seal(9, Channel::Stream, {});
    ASSERT_TRUE(empty);
    // A record of an empty payload is 32 bytes, the fixed overhead each record adds.
    EXPECT_EQ(empty->size(), 32u);
    EXPECT_EQ(as_record(*empty).counter, 0u);
    EXPECT_EQ(as_record(*empty).session_id, 9u);

    auto second = sender.seal(9, Channel::Stream, ping_frame(1));
    ASSERT_TRUE(second);
    // The ping frame's 16 bytes add exactly their own length to that overhead.
    EXPECT_EQ(second->size(), 16u + 32u);
    EXPECT_EQ(as_record(*second).counter, 1u);
    // Each seal uses the current counter and then advances it, and the two channels count
    // separately.
    EXPECT_EQ(sender.counter(Channel::Stream), 2u);
    EXPECT_EQ(sender.counter(Channel::Datagram), 0u);
}

TEST(RecordSeal, CounterExhausted) {
    RecordCipher sender(key_a);
    sender.set_counter(Channel::Stream, std::numeric_limits<std::uint64_t>::max());
    auto r = sender.seal(1, Channel::Stream, ping_frame(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (WireError{WireErrorKind::CounterExhausted, {}, {}}));
    // A refused seal leaves the counter at its maximum instead of wrapping to zero.
    EXPECT_EQ(sender.counter(Channel::Stream), std::numeric_limits<std::uint64_t>::max());
    // One below the largest value still seals.
    sender.set_counter(Channel::Stream, std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_TRUE(sender.seal(1, Channel::Stream, ping_frame(1)));
}

TEST(RecordSeal, ChannelSeparatesNonces) {
    RecordCipher a(key_a), b(key_a);
    auto stream = a.seal(1, Channel::Stream, ping_frame(1));
    auto datagram = b.seal(1, Channel::Datagram, ping_frame(1));
    ASSERT_TRUE(stream && datagram);
    // Two fresh ciphers with one key and equal inputs produce the same first 16 bytes, yet the
    // records differ, so the channel changes the sealed part, not only that prefix.
    EXPECT_EQ(std::vector(stream->begin(), stream->begin() + 16), std::vector(datagram->begin(), datagram->begin() + 16));
    EXPECT_NE(*stream, *datagram);
}

TEST(RecordOpen, ExactSequenceOnTheStream) {
    RecordCipher sender(key_a), receiver(key_a);
    auto r0 = *sender.seal(4, Channel::Stream, ping_frame(0));
    auto r1 = *sender.seal(4, Channel::Stream, ping_frame(1));

    // One ahead: refused before decryption, counter unchanged.
    auto ahead = receiver.open(r1);
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error().kind, WireErrorKind::AuthFailed);
    EXPECT_EQ(receiver.counter(Channel::Stream), 0u);

    auto opened = receiver.open(r0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plaintext, ping_frame(0));
    EXPECT_EQ(opened->session_id, 4u);
    // A replay of the same record fails.
    EXPECT_EQ(receiver.open(r0).error().kind, WireErrorKind::AuthFailed);
    // Once counter 0 is consumed, record 1 is next in line and opens, leaving the expected counter
    // at 2.
    EXPECT_TRUE(receiver.open(r1));
    EXPECT_EQ(receiver.counter(Channel::Stream), 2u);
}

TEST(RecordOpen, TamperingFailsAndKeepsTheCounter) {
    RecordCipher sender(key_a);
    auto good = *sender.seal(4, Channel::Stream, ping_frame(0));
    // Offsets 4 and 7 lie in the first 16 bytes and the rest in the sealed part, so a bit flip in
    // either region must fail the tag check.
    for (std::size_t at : {std::size_t{4}, std::size_t{7}, std::size_t{16}, std::size_t{20}, std::size_t{31}, good.size() - 1}) {
        RecordCipher receiver(key_a);
        auto bad = good;
        bad[at] ^= 0x01;
        auto r = receiver.open(bad);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().kind, WireErrorKind::DecryptFailed) << at;
        EXPECT_EQ(receiver.counter(Channel::Stream), 0u);
        // The untouched record still opens afterwards, showing the failed attempt consumed no
        // counter.
        EXPECT_TRUE(receiver.open(good));
    }
}

TEST(RecordOpen, NonRecordFrames) {
    RecordCipher receiver(key_a);
    EXPECT_EQ(receiver.open(ping_frame(1)).error(), (WireError{WireErrorKind::UnexpectedMessage, {}, {}}));
    // Decode errors pass through unchanged.
    const std::vector<std::uint8_t> short_record{'Q', 'L', 2, 80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    // A record frame cut short reports Truncated carrying its fourth byte, 80, while a single byte
    // gives FrameTooShort with length 1.
    EXPECT_EQ(receiver.open(short_record).error(), (WireError{WireErrorKind::Truncated, 80, {}}));
    EXPECT_EQ(receiver.open(std::vector<std::uint8_t>{'Q'}).error(), (WireError{WireErrorKind::FrameTooShort, {}, 1}));
    // A well-formed frame of another message type is rejected rather than decrypted.
    EXPECT_EQ(receiver.open(std::vector<std::uint8_t>{'Q', 'L', 2, 200}).error(),
              (WireError{WireErrorKind::UnexpectedMessage, {}, {}}));
    // A wrong key fails the tag.
    auto other_key = key_a;
    other_key[0] ^= 1;
    RecordCipher sender(other_key);
    EXPECT_EQ(receiver.open(*sender.seal(0, Channel::Stream, {})).error().kind, WireErrorKind::DecryptFailed);
}

TEST(DatagramOpen, CountersMustRise) {
    RecordCipher sender(key_a);
    DatagramCipher receiver(key_a);
    std::map<std::uint64_t, Record> sealed;
    // Seals datagrams at counters 5, 7, 9 and 10 by setting the sender's counter before each.
    for (std::uint64_t c : {5, 7, 9, 10}) {
        sender.set_counter(Channel::Datagram, c);
        sealed[c] = as_record(*sender.seal(3, Channel::Datagram, ping_frame(static_cast<std::uint32_t>(c))));
    }
    EXPECT_TRUE(receiver.open(sealed[5]));
    // Gaps are accepted: 5 then 9 opens.
    EXPECT_TRUE(receiver.open(sealed[9]));
    auto ten = receiver.open(sealed[10]);
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->plaintext, ping_frame(10));
    EXPECT_EQ(ten->session_id, 3u);
    // Once 10 is opened, both a repeat of 10 and the older 7 are refused, since each counter must
    // exceed last_counter.
    EXPECT_FALSE(receiver.open(sealed[10]));
    EXPECT_FALSE(receiver.open(sealed[7]));
    EXPECT_EQ(receiver.last_counter(), 10u);
}

TEST(DatagramOpen, StreamRecordsDoNotOpenAsDatagrams) {
    RecordCipher sender(key_a);
    DatagramCipher receiver(key_a);
    auto stream = as_record(*sender.seal(3, Channel::Stream, ping_frame(0)));
    // A stream-channel record fails to open here and sets no last_counter.
    EXPECT_FALSE(receiver.open(stream));
    EXPECT_EQ(receiver.last_counter(), std::nullopt);
    auto tampered = as_record(*sender.seal(3, Channel::Datagram, ping_frame(0)));
    // Changing only the session id makes the record fail, so the id is covered by authentication.
    tampered.session_id ^= 1;
    EXPECT_FALSE(receiver.open(tampered));
}

TEST(SessionCiphersTest, KeyHalves) {
    Secret<64> keys;
    for (std::size_t i = 0; i < 64; ++i) keys[i] = static_cast<std::uint8_t>(i);
    // record::Key{} is passed as the pairing key, so the result holds one.
    auto ciphers = record::SessionCiphers::create(keys, PhoneId{1}, HandshakeMode::Pair, record::Key{});
    // The device seals with bytes 0..31: both receiving ciphers open it.
    RecordCipher device_sender(keys.span().first<32>());
    auto stream = *device_sender.seal(0, Channel::Stream, ping_frame(1));
    auto datagram = *device_sender.seal(0, Channel::Datagram, ping_frame(2));
    EXPECT_TRUE(ciphers.stream_receiving.open(stream));
    EXPECT_TRUE(ciphers.datagram_receiving.open(as_record(datagram)));
    // The PC seals with bytes 32..63.
    RecordCipher device_receiver(keys.span().last<32>());
    EXPECT_TRUE(device_receiver.open(*ciphers.sending.seal(0, Channel::Stream, ping_frame(3))));
    EXPECT_TRUE(ciphers.pairing_key.has_value());
    EXPECT_EQ(ciphers.mode, HandshakeMode::Pair);
}

}  // namespace
}  // namespace quillory
